// What the port-error window tells the user, by the kind of failure. The texts match the
// native message box that stands in when this window cannot open.
import type { PortError } from "../platform/role";

export interface PortErrorText {
  title: string;
  /** Paragraphs of plain text. */
  paragraphs: string[];
  /** Commands the user may run, one per line, shown in monospace. */
  commands: string[];
}

export function portErrorText({ kind, port }: PortError): PortErrorText {
  if (kind === "reserved") {
    return {
      title: "Портыг Windows нөөцөлсөн байна",
      paragraphs: [
        `${port} портыг үйлдлийн систем хориглосон тул програм ашиглаж чадахгүй байна ` +
          `(net.ipv4.ip_unprivileged_port_start тохиргоо эсвэл SELinux / AppArmor бодлого ` +
          `энэ портыг хаасан үед тохиолддог).`,
        `Терминал нээгээд дараах тохиргоог шалгаж, ${port} портыг энгийн хэрэглэгчид нээгээд, ` +
          `програмыг дахин нээнэ үү:`,
      ],
      commands: ["sysctl net.ipv4.ip_unprivileged_port_start", "sudo sysctl -w net.ipv4.ip_unprivileged_port_start=1024"],
    };
  }
  return {
    title: "Порт ашиглагдаж байна",
    paragraphs: [
      `${port} портыг өөр програм ашиглаж байна.`,
      "Тухайн програмыг хаагаад энэ программыг дахин нээнэ үү.",
      "Портыг аль програм ашиглаж байгааг дараах тушаалаар харж болно:",
    ],
    commands: [`ss -ltnp 'sport = :${port}'`],
  };
}
