// Defaults of the build settings, shared by the interface and its build.

// The discovery node of a build that names none: the one `make run` starts
// on this machine.
export const localNodeUrl = 'ws://127.0.0.1:9000';
