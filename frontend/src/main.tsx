import { render, isOverlayWindow, OverlayApp } from "./shared";
import { MainApp } from "./MainApp";

const root = document.getElementById("root")!;
render(isOverlayWindow ? <OverlayApp /> : <MainApp />, root);
