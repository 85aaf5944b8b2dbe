// Dev only: a pretend window shell for screenshots. Never part of the bundle.
(function () {
  const scenario = new URLSearchParams(location.search).get("scenario") || "app";
  // A scenario named "...-light" runs in the light theme (each shot starts with empty storage).
  if (scenario.endsWith("-light")) localStorage.setItem("tarnfield_theme_pref", "light");
  const folders = [
    { id: "f-prod", name: "Production", parentId: null },
    { id: "f-eu", name: "EU West", parentId: "f-prod" },
    { id: "f-lab", name: "Lab", parentId: null },
  ];
  const host = (id, label, extra) => Object.assign({
    id, label, group: "Default", folderId: null, protocol: "ssh", host: label + ".internal", port: 22, username: "deploy",
    authType: "key", hasPassword: false, privateKeyPath: "~/.ssh/id_ed25519", hasPassphrase: false, ftpsImplicit: false,
    defaultRemoteDir: null, proxyJump: null, colorTag: "#38bdf8", lastConnectedAt: null,
  }, extra);
  const hosts = [
    host("11111111-1111-4111-8111-111111111111", "api-gateway", { folderId: "f-eu", proxyJump: "bastion" }),
    host("22222222-2222-4222-8222-222222222222", "db-primary", { folderId: "f-eu", colorTag: "#34d399", port: 2222 }),
    host("33333333-3333-4333-8333-333333333333", "bastion", { folderId: "f-prod", colorTag: "#fbbf24" }),
    host("44444444-4444-4444-8444-444444444444", "build-runner", { folderId: "f-lab", host: "fd00::12", colorTag: "#a78bfa" }),
    host("55555555-5555-4555-8555-555555555555", "media-ftp", { protocol: "ftps", port: 990, ftpsImplicit: true, authType: "password", colorTag: "#34d399", username: "media" }),
    host("66666666-6666-4666-8666-666666666666", "raspberry", { username: "pi", host: "192.168.1.40" }),
  ];
  const send = (token, msg) => {
    const id = Number(String(token).split(":")[1]);
    document.dispatchEvent(new CustomEvent("brackwen:message", { detail: JSON.stringify({ kind: "channel", id, message: msg }) }));
  };
  const bytes = (s) => Array.from(new TextEncoder().encode(s));
  const banner = (who) =>
    "\x1b[1;32m" + who + "\x1b[0m:\x1b[1;34m~\x1b[0m$ uname -a\r\nLinux " + who.split("@")[1] + " 6.1.0-18-amd64 #1 SMP x86_64 GNU/Linux\r\n" +
    "\x1b[1;32m" + who + "\x1b[0m:\x1b[1;34m~\x1b[0m$ systemctl status nginx | head -3\r\n\x1b[32m●\x1b[0m nginx.service - A high performance web server\r\n" +
    "     Loaded: loaded (/lib/systemd/system/nginx.service; enabled)\r\n     Active: \x1b[32mactive (running)\x1b[0m since Tue 09:12:44 UTC\r\n" +
    "2025/03/04 09:14:02 [warn] 812#812: could not build optimal types_hash\r\n2025/03/04 09:15:10 [error] 812#812: upstream timed out\r\n" +
    "\x1b[1;32m" + who + "\x1b[0m:\x1b[1;34m~\x1b[0m$ ";
  // A screen full of scrolling logs, for what lies over a terminal.
  const busy = () => {
    const paths = ["/api/v2/orders", "/api/v2/users/8812/sessions", "/static/app.9f2c1e.js", "/healthz", "/api/v2/search?q=invoice", "/login"];
    const codes = ["\x1b[32m200\x1b[0m", "\x1b[32m204\x1b[0m", "\x1b[33m304\x1b[0m", "\x1b[31m502\x1b[0m", "\x1b[32m201\x1b[0m"];
    let out = "\x1b[1;32mdeploy@api-gateway\x1b[0m:\x1b[1;34m~\x1b[0m$ tail -f /var/log/nginx/access.log\r\n";
    for (let i = 0; i < 60; i++) {
      out += "10.0." + (i % 7) + "." + (17 + ((i * 37) % 200)) + " - - [04/Mar/2025:09:" + String(14 + (i >> 4)).padStart(2, "0") + ":" + String((i * 7) % 60).padStart(2, "0") +
        " +0000] \"" + (i % 5 === 0 ? "POST" : "GET") + " " + paths[i % paths.length] + " HTTP/1.1\" " + codes[(i * 3) % codes.length] + " " + (512 + ((i * 977) % 48000)) +
        " \"-\" \"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/122.0 Safari/537.36\" rt=0." + String((i * 131) % 1000).padStart(3, "0") + "\r\n";
    }
    return out;
  };
  let session = 0;
  const entry = (dir, name, isDir, size, permissions) => ({
    name, path: (dir === "/" ? "" : dir) + "/" + name, isDir, size: isDir ? 0 : size, modified: "2025-03-04 09:12", permissions,
  });
  const remoteFiles = (dir) => [
    entry(dir, "conf.d", true, 0, "rwxr-xr-x"), entry(dir, "logs", true, 0, "rwxr-x---"), entry(dir, "html", true, 0, "rwxr-xr-x"),
    entry(dir, "nginx.conf", false, 2931, "rw-r--r--"), entry(dir, "backup-2025-03.tar.gz", false, 734003200, "rw-------"),
    entry(dir, "deploy.sh", false, 1874, "rwxr-xr-x"), entry(dir, ".env", false, 312, "rw-------"),
  ];
  const localFiles = (dir) => [
    entry(dir, "Documents", true), entry(dir, "Downloads", true), entry(dir, "projects", true),
    entry(dir, "notes.md", false, 8214), entry(dir, "site-build.zip", false, 48234496), entry(dir, ".bashrc", false, 3771),
  ];
  const handlers = {
    connect_remote_files: () => new Promise((r) => setTimeout(() => r({ connId: "conn-1", initialDir: "/etc/nginx" }), 150)),
    list_remote_dir: (a) => remoteFiles(a.path),
    get_local_home_dir: () => "/home/ana",
    list_local_drives: () => ["/"],
    list_local_dir: (a) => localFiles(a.path),
    start_transfer: (a) => {
      let sent = 0;
      const total = 48234496;
      const tick = setInterval(() => {
        sent = Math.min(total, sent + 9000000);
        send(a.onProgress, { taskId: a.taskId, bytesTransferred: sent, totalBytes: total, speedBytesPerSec: 31457280, status: sent < total ? "running" : "completed", error: null });
        if (sent >= total) clearInterval(tick);
      }, 400);
      return null;
    },
    get_startup_status: () =>
      scenario === "recovery"
        ? { status: "recovery", reason: "vaultKey", dataDirectory: "/home/ana/.local/share/com.tarnfield.client" }
        : { status: "ready" },
    retry_startup: () => new Promise(() => {}),
    list_hosts: () => hosts,
    list_folders: () => folders,
    get_ssh_preferences: () => ({ keepaliveSeconds: 15, connectTimeoutSeconds: 30 }),
    save_ssh_preferences: (a) => a.preferences,
    take_desktop_launches: () => (scenario === "launch" ? ["22222222-2222-4222-8222-222222222222"] : []),
    connect_local_shell: (a) => {
      setTimeout(() => send(a.onEvent, { type: "data", bytes: bytes(banner("ana@workstation")) }), 50);
      return "local-" + ++session;
    },
    connect_ssh: (a) => {
      if (scenario === "hostkey") {
        return Promise.reject('HOST_KEY_CHALLENGE:{"status":"unknown","hostPort":"api-gateway.internal:22","algorithm":"ssh-ed25519","fingerprint":"SHA256:3kq2mM0yZlJxk1b9qk0N4JgqYb9Hn1QmY8rW3oVd2aE","expectedFingerprint":null,"hop":2,"total":2}');
      }
      if (scenario === "mismatch") {
        return Promise.reject('HOST_KEY_CHALLENGE:{"status":"mismatch","hostPort":"db-primary.internal:2222","algorithm":"ssh-ed25519","fingerprint":"SHA256:Zr7Qy0x9b1nEo2lT1m5c8sJkq6pW4dV3aH0gFu7YtRk","expectedFingerprint":"SHA256:3kq2mM0yZlJxk1b9qk0N4JgqYb9Hn1QmY8rW3oVd2aE"}');
      }
      return new Promise((resolve) => {
        const stages = ["dns", "tcp", "handshake", "hostKey", "authentication", "authenticated", "terminal"];
        stages.forEach((stage, i) => setTimeout(() => send(a.onEvent, { type: "sshRoute", stage, host: "bastion.internal", port: 22, hop: 1, total: 2 }), 20 * i));
        setTimeout(() => {
          send(a.onEvent, { type: "status", state: "connected", message: null });
          send(a.onEvent, { type: "data", bytes: bytes(scenario.startsWith("dock-") ? busy() : banner("deploy@api-gateway")) });
          resolve("ssh-" + ++session);
        }, 200);
      });
    },
  };
  // The shell's side of the bridge protocol, as the isolated world speaks it.
  const deliver = (text) => document.dispatchEvent(new CustomEvent("brackwen:message", { detail: text }));
  const answer = (id, ok, value) => deliver(JSON.stringify({ kind: "answer", id, ok, value: value === undefined ? null : value }));
  if (scenario === "prompt") {
    setTimeout(() => deliver(JSON.stringify({ kind: "event", event: "ssh-auth-prompt", payload: {
      id: "p1", host: "api-gateway.internal", port: 22, username: "deploy", hop: 2, total: 2,
      name: "Duo two-factor", instructions: "Enter the passcode from your token.\n<b>not bold</b>",
      prompts: [{ text: "Password: ", echo: false }, { text: "Passcode: ", echo: true }],
    } })), 300);
  }
  document.addEventListener("brackwen:call", (e) => {
    const { id, cmd, args } = JSON.parse(e.detail);
    if (id === 0) return;
    if (cmd.startsWith("plugin:")) return answer(id, true, cmd.endsWith("is_maximized") || cmd.endsWith("is_fullscreen") ? false : null);
    const h = handlers[cmd];
    let result;
    try {
      result = h ? h(args || {}) : null;
    } catch (err) {
      return answer(id, false, String(err));
    }
    Promise.resolve(result).then((v) => answer(id, true, v), (err) => answer(id, false, err));
  });
  // Scenario steps after the page rendered.
  window.addEventListener("load", () => {
    const click = (sel, text) => {
      const el = [...document.querySelectorAll(sel)].find((e) => !text || e.textContent.includes(text) || e.getAttribute("title") === text);
      el && el.click();
    };
    if (scenario === "sync") {
      setTimeout(() => click("button", "New local shell"), 600);
      setTimeout(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "D", ctrlKey: true, shiftKey: true, bubbles: true })), 1200);
      setTimeout(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "I", ctrlKey: true, shiftKey: true, bubbles: true })), 1800);
    }
    if (scenario === "terminal") {
      setTimeout(() => click("button", "New local shell"), 600);
      setTimeout(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "D", ctrlKey: true, shiftKey: true, bubbles: true })), 1400);
    }
    if (scenario === "ssh" || scenario === "hostkey" || scenario === "mismatch") {
      setTimeout(() => click("button", "Terminal"), 700);
    }
    if (scenario === "files") {
      setTimeout(() => click("button", "Files"), 700);
      setTimeout(() => {
        const row = [...document.querySelectorAll('[data-testid="side-local"] [role="option"]')].find((e) => e.textContent.includes("site-build.zip"));
        row && row.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
      }, 1500);
    }
    if (scenario.startsWith("dock-")) {
      // A tab dragged over the first SSH tab's busy terminal and held over its pane:
      // a local shell is refused there, a second SSH tab is taken.
      const accepted = scenario.startsWith("dock-accepted");
      const centre = (el) => {
        const r = el.getBoundingClientRect();
        return { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 };
      };
      const pointer = (type, target, at) => target.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, pointerId: 1, isPrimary: true, ...at }));
      setTimeout(() => click("button", "Terminal"), 700);
      setTimeout(() => {
        if (!accepted) return click("button", "New local shell");
        const row = document.querySelector('[data-host="api-gateway"]');
        row && row.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
      }, 1500);
      setTimeout(() => {
        const [target, dragged] = document.querySelectorAll("[data-tab]");
        if (!target || !dragged) return;
        pointer("pointerdown", dragged, centre(dragged));
        pointer("pointermove", window, centre(target));
      }, 2100);
      setTimeout(() => pointer("pointermove", window, { clientX: innerWidth * 0.45, clientY: innerHeight * 0.5 }), 2900);
    }
    if (scenario === "editor") setTimeout(() => click("button", "New host"), 600);
    if (scenario === "palette") setTimeout(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "K", ctrlKey: true, shiftKey: true, bubbles: true })), 600);
    if (scenario === "cards") localStorage.setItem("brackwen_host_overview_view", "cards");
    if (scenario.startsWith("settings")) {
      const section = scenario.split("-")[1];
      setTimeout(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: ",", ctrlKey: true, bubbles: true })), 600);
      if (section) setTimeout(() => click("nav button", section), 1200);
    }
  });
})();
