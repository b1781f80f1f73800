import { describe, expect, it, vi } from "vitest";
import { portError, selectRole, windowLabel, type RoleSource } from "../../src/platform/role";
import { portErrorText } from "../../src/roles/port-error-text";

const query = (search: string) => ({ location: { search } });

describe("role selection", () => {
  const cases: [string, RoleSource, string][] = [
    ["injected main", { __KAVREL_WINDOW_LABEL__: "main" }, "main"],
    ["injected pop-up", { __KAVREL_WINDOW_LABEL__: "ws-popup" }, "ws-popup"],
    ["label carried by the bridge object", { __KAVREL__: { label: "ws-popup" } }, "ws-popup"],
    ["injected port-error", { __KAVREL_WINDOW_LABEL__: "port-error", __KAVREL_PORT_ERROR__: { kind: "in_use", port: 59001 } }, "port-error"],
    ["query stands in for the label", query("?window=ws-popup"), "ws-popup"],
    ["injected label wins over the query", { __KAVREL_WINDOW_LABEL__: "main", ...query("?window=port-error") }, "main"],
    ["empty injected label falls through to the query", { __KAVREL_WINDOW_LABEL__: "", ...query("?window=ws-popup") }, "ws-popup"],
    ["non-string label is ignored", { __KAVREL_WINDOW_LABEL__: 7, ...query("?window=port-error") }, "port-error"],
    ["port-error data without a label", { __KAVREL_PORT_ERROR__: { kind: "reserved", port: 59001 } }, "port-error"],
    ["nothing at all is the desktop client", {}, "main"],
    ["unknown label is the desktop client", { __KAVREL_WINDOW_LABEL__: "settings" }, "main"],
    ["label is case-sensitive", query("?window=WS-POPUP"), "main"],
  ];
  it.each(cases)("%s", (_name, source, role) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(selectRole(source)).toBe(role);
    warn.mockRestore();
  });

  it("reports no label when neither the shell nor the query gives one", () => {
    expect(windowLabel({})).toBeNull();
    expect(windowLabel(query("?other=1"))).toBeNull();
  });
});

describe("port-error data", () => {
  const cases: [string, unknown, { kind: string; port: number }][] = [
    ["in use", { kind: "in_use", port: 59001 }, { kind: "in_use", port: 59001 }],
    ["reserved", { kind: "reserved", port: 59001 }, { kind: "reserved", port: 59001 }],
    ["another port is kept", { kind: "reserved", port: 8080 }, { kind: "reserved", port: 8080 }],
    ["absent", undefined, { kind: "in_use", port: 59001 }],
    ["not an object", "reserved", { kind: "in_use", port: 59001 }],
    ["unknown kind reads as in use", { kind: "blocked", port: 59001 }, { kind: "in_use", port: 59001 }],
    ["port as a string is not trusted", { kind: "reserved", port: "1" }, { kind: "reserved", port: 59001 }],
    ["port out of range", { kind: "in_use", port: 70000 }, { kind: "in_use", port: 59001 }],
    ["port zero", { kind: "in_use", port: 0 }, { kind: "in_use", port: 59001 }],
    ["fractional port", { kind: "in_use", port: 590.01 }, { kind: "in_use", port: 59001 }],
  ];
  it.each(cases)("%s", (_name, data, expected) => {
    expect(portError({ __KAVREL_PORT_ERROR__: data })).toEqual(expected);
  });

  it("explains each kind with the native message box's title and text", () => {
    const inUse = portErrorText({ kind: "in_use", port: 59001 });
    expect(inUse.title).toBe("Порт ашиглагдаж байна");
    expect(inUse.paragraphs.slice(0, 2).join("\n")).toBe(
      "59001 портыг өөр програм ашиглаж байна.\nТухайн програмыг хаагаад энэ програмыг дахин нээнэ үү.",
    );
    expect(inUse.commands).toEqual(["ss -ltnp 'sport = :59001'"]);

    const reserved = portErrorText({ kind: "reserved", port: 59001 });
    expect(reserved.title).toBe("Портыг Linux нөөцөлсөн байна");
    expect([...reserved.paragraphs, reserved.commands.join("\n")].join("\n\n")).toBe(
      "59001 портыг систем хамгаалсан тул програм ашиглаж чадахгүй байна " +
        "(энгийн хэрэглэгчид зөвшөөрөгдөх портын доод хязгаар өндөр тохируулагдсан, " +
        "эсвэл SELinux / AppArmor бодлого энэ портыг хаасан үед тохиолддог).\n\n" +
        "root эрхтэй терминал нээгээд дараах мөрийг ажиллуулж, 59001 портыг " +
        "энгийн хэрэглэгчид нээгээд програмыг дахин нээнэ үү:\n\n" +
        "sudo sysctl -w net.ipv4.ip_unprivileged_port_start=1024",
    );
  });

  it.each(["in_use", "reserved"] as const)("words the %s cause and spells програм one way", (kind) => {
    const text = portErrorText({ kind, port: 59001 });
    expect(text.cause).not.toContain(kind);
    expect(text.cause).toMatch(/[а-яөү]/);
    expect(JSON.stringify(text)).not.toMatch(/программ/i);
  });
});
