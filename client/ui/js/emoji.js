// The emoji picker.
export function emojiPicker() { return null; }
