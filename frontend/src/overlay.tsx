import { render, OverlayApp } from "./shared";

render(<OverlayApp />, document.getElementById("root")!);
