// The media relay session of calls; calls come with their own views.
export function sfuSession() { return null; }
