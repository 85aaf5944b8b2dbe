// Which xterm renderer suits this machine. On a software GL (llvmpipe,
// softpipe, SwiftShader: Xvfb, or no GPU driver) the WebGL add-on draws every
// frame on the CPU and is the slow path; the DOM renderer is then faster and
// lighter. WebKit masks the renderer's name ("Apple GPU"), so the window
// shell turns WebGL off itself where there is no GPU; the name still tells
// in a browser (the dev screenshot page).

const SOFTWARE_GL = /llvmpipe|softpipe|swiftshader|software|swrast/i;

/** The WebGL renderer string, or null when WebGL is not available at all. */
export function webglRenderer(): string | null {
  if (typeof document === "undefined") return null;
  const canvas = document.createElement("canvas");
  const gl = canvas.getContext("webgl2") ?? canvas.getContext("webgl");
  if (!gl) return null;
  const info = gl.getExtension("WEBGL_debug_renderer_info");
  const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER) ?? "");
  gl.getExtension("WEBGL_lose_context")?.loseContext();
  return name;
}

/** True when the WebGL add-on is worth loading: WebGL exists and is drawn by a GPU. */
export function prefersWebglRenderer(renderer: string | null = webglRenderer()): boolean {
  return renderer !== null && !SOFTWARE_GL.test(renderer);
}
