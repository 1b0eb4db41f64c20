import "./base.css";
import { currentWindowLabel } from "./shell";
import { installConfirmShim } from "./desktop/chrome";
import { installNavigationGuard } from "./desktop/popout";
import { recoverRemoteOrigin, registerDesktopAnalytics } from "./desktop/sync";
import { accountStore } from "./lib/session";
import { applyTheme, watchTheme } from "./lib/theme";
import { mountRoot } from "./app/root";

// A host window that strayed onto the product's web origin goes back first.
if (!recoverRemoteOrigin()) {
  installConfirmShim();
  installNavigationGuard();
  applyTheme();
  watchTheme();
  registerDesktopAnalytics(currentWindowLabel());
  accountStore.start();
  mountRoot(document.getElementById("app")!);
}
