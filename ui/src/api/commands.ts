// Typed wrappers of every back-end command the interface calls. Nothing else
// calls `invoke` directly; each call's arguments and result are the command's
// declared ones (commands.gen.ts).
import { Channel, invoke } from "../platform/bridge";
import type { Commands } from "./commands.gen";
import type {
  AiChatMessage,
  QuickConnectConfig,
  RemoteTextEncoding,
  SaveHostPayload,
  SessionEvent,
  SshPreferences,
  TransferDirection,
  TransferProgress,
  UpdateProgress,
} from "./records";

type Args<N extends keyof Commands> = Commands[N]["args"];
type Result<N extends keyof Commands> = Commands[N]["result"];

// A command without arguments is called with none, as before.
function call<N extends keyof Commands>(
  name: N,
  ...args: Args<N> extends Record<string, never> ? [] : [Args<N>]
): Promise<Result<N>> {
  return invoke<Result<N>>(name, args[0] as Record<string, unknown> | undefined);
}

export const getStartupStatus = () => call("get_startup_status");
export const retryStartup = () => call("retry_startup");

export const listHosts = () => call("list_hosts");
export const listFolders = () => call("list_folders");
export const saveHost = (payload: SaveHostPayload) => call("save_host", { payload });
export const deleteHost = (id: string) => call("delete_host", { id });
export const duplicateHost = (id: string) => call("duplicate_host", { id });
export const createFolder = (name: string, parentId: string | null) =>
  call("create_folder", { name, parentId });
export const renameFolder = (id: string, name: string) => call("rename_folder", { id, name });
export const deleteFolder = (id: string) => call("delete_folder", { id });
export const moveHostToFolder = (hostId: string, folderId: string | null) =>
  call("move_host_to_folder", { hostId, folderId });
export const trustHostKey = (hostPort: string, algorithm: string, fingerprint: string) =>
  call("trust_host_key", { hostPort, algorithm, fingerprint });
export const removeTrustedHostKey = (hostPort: string) => call("remove_trusted_host_key", { hostPort });
export const getSshPreferences = () => call("get_ssh_preferences");
export const saveSshPreferences = (preferences: SshPreferences) =>
  call("save_ssh_preferences", { preferences });
export const importSshConfig = () => call("import_ssh_config");
export const generateSshKeypair = (name: string, passphrase: string | null) =>
  call("generate_ssh_keypair", { name, passphrase });
export const exportEncryptedBackup = (passphrase: string) => call("export_encrypted_backup", { passphrase });
export const importEncryptedBackup = (passphrase: string) =>
  call("import_encrypted_backup", { passphrase });
export const previewProfileImport = () => call("preview_profile_import");
export const confirmProfileImport = (token: string) => call("confirm_profile_import", { token });
export const pickWorkspaceFile = () => call("pick_workspace_file");
export const saveWorkspaceFile = (name: string, document: string) =>
  call("save_workspace_file", { name, document });
export const takeDesktopLaunches = () => call("take_desktop_launches");

export const connectSsh = (args: {
  hostId: string | null;
  quickConfig: QuickConnectConfig | null;
  authAttemptId: string | null;
  cols: number;
  rows: number;
  onEvent: Channel<SessionEvent>;
}) => call("connect_ssh", args);
export const connectLocalShell = (cols: number, rows: number, onEvent: Channel<SessionEvent>) =>
  call("connect_local_shell", { cols, rows, cwd: null, onEvent });
export const attachTmuxSession = (args: {
  sourceSessionId: string;
  tmuxId: string;
  cols: number;
  rows: number;
  onEvent: Channel<SessionEvent>;
}) => call("attach_tmux_session", args);
export const listTmuxSessions = (sessionId: string) => call("list_tmux_sessions", { sessionId });
export const sampleServerMetrics = (sessionId: string) =>
  call("sample_server_metrics", { sessionId });
export const cancelSshAttempt = (id: string) => call("cancel_ssh_attempt", { id });
export const writeSession = (sessionId: string, data: number[]) => call("write_session", { sessionId, data });
export const broadcastWriteSessions = (sessionIds: string[], data: number[]) =>
  call("broadcast_write_sessions", { sessionIds, data });
export const resizeSession = (sessionId: string, cols: number, rows: number) =>
  call("resize_session", { sessionId, cols, rows });
export const closeSession = (sessionId: string) => call("close_session", { sessionId });
export const respondSshAuth = (id: string, answers: string[] | null) =>
  call("respond_ssh_auth", { id, answers });
export const disconnectRemoteFiles = (connId: string) => call("disconnect_remote_files", { connId });
export const connectRemoteFiles = (args: {
  hostId: string | null;
  quickConfig: QuickConnectConfig | null;
  sshSessionId: string | null;
  authAttemptId: string;
}) => call("connect_remote_files", args);
export const listRemoteDir = (connId: string, path: string) => call("list_remote_dir", { connId, path });
export const remoteMkdir = (connId: string, path: string) => call("remote_mkdir", { connId, path });
export const remoteRename = (connId: string, oldPath: string, newPath: string) =>
  call("remote_rename", { connId, oldPath, newPath });
export const remoteDelete = (connId: string, path: string, isDir: boolean) =>
  call("remote_delete", { connId, path, isDir });
export const remoteChmod = (connId: string, path: string, mode: number) => call("remote_chmod", { connId, path, mode });
export const startTransfer = (args: {
  connId: string;
  taskId: string;
  direction: TransferDirection;
  localPath: string;
  remotePath: string;
  onProgress: Channel<TransferProgress>;
}) => call("start_transfer", args);
export const cancelTransfer = (taskId: string) => call("cancel_transfer", { taskId });
export const getLocalHomeDir = () => call("get_local_home_dir");
export const listLocalDrives = () => call("list_local_drives");
export const listLocalDir = (path: string) => call("list_local_dir", { path });
export const isLocalDir = (path: string) => call("is_local_dir", { path });
export const localMkdir = (path: string) => call("local_mkdir", { path });
export const localRename = (oldPath: string, newPath: string) => call("local_rename", { oldPath, newPath });
export const localDelete = (path: string, isDir: boolean) => call("local_delete", { path, isDir });
// Failures reject with a RemoteEditError record rather than a text.
export const readRemoteText = (connId: string, path: string) =>
  call("read_remote_text", { connId, path });
export const saveRemoteText = (
  connId: string,
  path: string,
  revision: string,
  text: string,
  encoding: RemoteTextEncoding | null,
) => call("save_remote_text", { connId, path, revision, text, encoding });

export { Channel };

export const checkForUpdate = () => call("check_for_update");
export const downloadAndLaunchUpdate = (url: string, expectedSha256: string | null, onProgress: Channel<UpdateProgress>) =>
  call("download_and_launch_update", { url, expectedSha256, onProgress });
export const aiChatCompletion = (args: { baseUrl: string; apiKey: string; model: string; messages: AiChatMessage[] }) =>
  call("ai_chat_completion", args);
export const listLocalForwards = (sessionId: string) => call("list_local_forwards", { sessionId });
export const listSocks5Proxies = (sessionId: string) => call("list_socks5_proxies", { sessionId });
export const startLocalForward = (sessionId: string, localPort: number, remoteHost: string, remotePort: number) =>
  call("start_local_forward", { sessionId, localPort, remoteHost, remotePort });
export const stopLocalForward = (sessionId: string, forwardId: string | null) =>
  call("stop_local_forward", { sessionId, forwardId });
export const startSocks5Proxy = (sessionId: string, localPort: number) =>
  call("start_socks5_proxy", { sessionId, localPort });
export const stopSocks5Proxy = (proxyId: string) => call("stop_socks5_proxy", { proxyId });
