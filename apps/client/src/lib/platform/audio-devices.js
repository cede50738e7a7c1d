// The microphones and speakers of the web view. Asking for the microphone
// once (every track stopped at once) is what makes their labels readable;
// any failure gives two empty lists.
export async function listAudioDevices(mediaDevices) {
  try {
    const stream = await mediaDevices.getUserMedia({ audio: true });
    for (const track of stream.getTracks()) track.stop();
    const devices = await mediaDevices.enumerateDevices();
    return {
      inputs: devices.filter((d) => d.kind === 'audioinput'),
      outputs: devices.filter((d) => d.kind === 'audiooutput'),
    };
  } catch {
    return { inputs: [], outputs: [] };
  }
}
