// The start-up gate's answer "no identity", handed to the setup route with
// the gate's navigation so that the route need not ask again before the
// first screen paints. It names the document it was given in: a history
// entry keeps its state across a reload, and a reloaded page asks anew.
export function noIdentityState(performance = globalThis.performance) {
  return { noIdentityIn: performance.timeOrigin };
}

export function saysNoIdentity(state, performance = globalThis.performance) {
  return state?.noIdentityIn !== undefined && state.noIdentityIn === performance.timeOrigin;
}
