export function App() {
  return <div id="app-root">tarnwick</div>;
}
