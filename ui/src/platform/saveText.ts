// Hands a text to the user as a file under a proposed name. No back-end command
// saves arbitrary text yet, so this uses the web view's download path; failures are ignored.
export function saveTextFile(name: string, text: string): void {
  try {
    const url = URL.createObjectURL(new Blob([text], { type: "text/plain;charset=utf-8" }));
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    a.rel = "noopener";
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10_000);
  } catch {
    // Ignored by design: the export is best effort.
  }
}
