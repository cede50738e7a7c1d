// The states of the one call and what moves it between them. A call is
// idle (none), ringing one way or the other, or active; each event names
// what happened to it, and a step says the state it leads to and the
// call-event record it leaves, if any. An event without a step in the
// current state changes nothing.
//
// A record's direction is the call's own unless the step names one.

export const callStates = {
  idle: null,
  'ringing-out': { state: 'ringing', direction: 'outgoing' },
  'ringing-in': { state: 'ringing', direction: 'incoming' },
  active: { state: 'active' },
};

const idle = (event, direction, timed = false) => ({ to: 'idle', record: event ? { event, direction, timed } : null });

export const callTransitions = {
  idle: {
    call: { to: 'ringing-out' }, // this side calls
    offered: { to: 'ringing-in' }, // a peer's "call-offer"
  },
  'ringing-out': {
    accepted: { to: 'active' }, // the callee's "call-answer" accepts
    connected: { to: 'active' }, // the native voice got through first
    refused: idle('declined', 'outgoing'), // the callee's "call-answer" does not
    'ring-timeout': idle('unanswered', 'outgoing'),
    'hang-up': idle('cancelled', 'outgoing'),
    decline: idle('declined', 'incoming'), // the decline takes any ringing call
    ended: idle(), // the callee's "call-end"
    'link-lost': idle('unreached', 'outgoing'), // the callee's link went while it rang
    blocked: idle('cancelled', 'outgoing'), // this side blocked the callee
    failed: idle(), // the audio could not start
  },
  'ringing-in': {
    answered: { to: 'active' }, // this side's audio is up, its answer goes
    connected: { to: 'active' },
    decline: idle('declined', 'incoming'),
    'hang-up': idle(),
    ended: idle('missed', 'incoming'), // the caller's "call-end"
    'link-lost': idle('missed', 'incoming'),
    blocked: idle('missed', 'incoming'),
    failed: idle(),
  },
  active: {
    answered: { to: 'active' }, // the native voice got through while this side answered
    'hang-up': idle('completed', null, true),
    ended: idle('completed', null, true),
    'link-lost': idle('dropped', null, true),
    blocked: idle('dropped', null, true),
    'voice-lost': idle('dropped', null, true), // the link that carried its audio failed
    failed: idle(),
  },
};

// The event a link's end is to the call on it: a link ends with its reason
// (lifecycle/link-states.js); a block is this side's, every other end a loss.
export const callEventOfLinkEnd = (reason) => (reason === 'blocked' ? 'blocked' : 'link-lost');

export function callStateOf(call) {
  if (!call) return 'idle';
  if (call.state === 'active') return 'active';
  return call.direction === 'outgoing' ? 'ringing-out' : 'ringing-in';
}

// The step `event` takes from the call's state, or null.
export function callStep(call, event) {
  return callTransitions[callStateOf(call)][event] ?? null;
}
