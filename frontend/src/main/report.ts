import { invoke } from "../shared/framework";
import { productName } from "../shared/texts";
import { toast } from "./toast";

// An error toast in the window, and a desktop notification the native side shows while notifications are on.
export function reportError(text: string) {
  toast("error", text);
  invoke("show_system_notification", { title: productName, body: text }).catch(() => false);
}

// An error toast in the window only: for the failure of a retry or reprocessing run, which the native side already
// shows as a desktop notification of its own (one failure, one notification).
export function reportInWindow(text: string) {
  toast("error", text);
}
