import { Match, Switch } from "solid-js";
import type { PortError, Role } from "./platform/role";
import { MainWindow } from "./roles/MainWindow";
import { PopupWindow } from "./roles/PopupWindow";
import { PortErrorWindow } from "./roles/PortErrorWindow";

export function App(props: { role: Role; portError?: PortError }) {
  return (
    <Switch>
      <Match when={props.role === "port-error" && props.portError}>
        {(data) => <PortErrorWindow data={data()} />}
      </Match>
      <Match when={props.role === "ws-popup"}>
        <PopupWindow />
      </Match>
      <Match when={props.role === "main"}>
        <MainWindow />
      </Match>
    </Switch>
  );
}
