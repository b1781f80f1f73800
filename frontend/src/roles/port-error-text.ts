// What the port-error window tells the user, by the kind of failure. The texts are those of the
// native message box that stands in when this window cannot open; for a port in use the page
// adds how to find the program that holds it.
import type { PortError } from "../platform/role";

export interface PortErrorText {
  title: string;
  /** The kind of failure in a few words, for the line under the explanation. */
  cause: string;
  /** Paragraphs of plain text. */
  paragraphs: string[];
  /** Commands the user may run, one per line, shown in monospace. */
  commands: string[];
}

export function portErrorText({ kind, port }: PortError): PortErrorText {
  if (kind === "reserved") {
    // On Linux a port is kept from an ordinary user by the lowest unprivileged port setting or
    // by a security policy (SELinux, AppArmor).
    return {
      title: "Портыг Linux нөөцөлсөн байна",
      cause: "систем портыг нөөцөлж, энгийн хэрэглэгчид хаасан",
      paragraphs: [
        `${port} портыг систем хамгаалсан тул програм ашиглаж чадахгүй байна ` +
          "(энгийн хэрэглэгчид зөвшөөрөгдөх портын доод хязгаар өндөр тохируулагдсан, " +
          "эсвэл SELinux / AppArmor бодлого энэ портыг хаасан үед тохиолддог).",
        `root эрхтэй терминал нээгээд дараах мөрийг ажиллуулж, ${port} портыг ` +
          "энгийн хэрэглэгчид нээгээд програмыг дахин нээнэ үү:",
      ],
      commands: ["sudo sysctl -w net.ipv4.ip_unprivileged_port_start=1024"],
    };
  }
  return {
    title: "Порт ашиглагдаж байна",
    cause: "портыг өөр програм эзэлсэн",
    paragraphs: [
      `${port} портыг өөр програм ашиглаж байна.`,
      "Тухайн програмыг хаагаад энэ програмыг дахин нээнэ үү.",
      "Портыг аль програм ашиглаж байгааг дараах тушаалаар харж болно:",
    ],
    commands: [`ss -ltnp 'sport = :${port}'`],
  };
}
