import { render } from "solid-js/web";
import "./styles.css";
import { App } from "./App";
import { portError, selectRole } from "./platform/role";

// The role is fixed for the page's life: windows are never destroyed, only hidden.
const role = selectRole(window);
document.documentElement.dataset.role = role;
render(() => <App role={role} portError={role === "port-error" ? portError(window) : undefined} />, document.getElementById("root")!);
