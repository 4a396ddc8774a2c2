// Microphone processing for calls; calls come with their own views.
export function openMic() { return Promise.resolve(null); }
