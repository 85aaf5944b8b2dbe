// Dev only: serves the dev screenshot build (../../dist-devshell, made by
// shoot.sh with `vite build --mode devshell`) on loopback under the page's
// content security policy, with a pretend window shell injected.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const dist = join(here, "..", "..", "dist-devshell");
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const csp = "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost; img-src 'self' data:; font-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const server = createServer(async (req, res) => {
  const url = new URL(req.url ?? "/", "http://127.0.0.1");
  try {
    let body;
    let path = url.pathname;
    if (path === "/__dev/fake-ipc.js") {
      body = await readFile(join(here, "fake-ipc.js"));
    } else {
      if (path === "/") path = "/index.html";
      const file = normalize(join(dist, path));
      if (!file.startsWith(dist)) throw new Error("outside");
      body = await readFile(file);
      if (path === "/index.html") {
        body = Buffer.from(String(body).replace("<head>", '<head>\n    <script src="/__dev/fake-ipc.js"></script>'));
      }
    }
    res.writeHead(200, { "content-type": types[extname(path)] ?? "application/octet-stream", "content-security-policy": csp });
    res.end(body);
  } catch {
    res.writeHead(404);
    res.end();
  }
});
server.listen(Number(process.env.PORT ?? 0), "127.0.0.1", () => {
  console.log(`http://127.0.0.1:${server.address().port}/`);
});
