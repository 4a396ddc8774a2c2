// The colour picker popout.
export function colorPicker() { return null; }
