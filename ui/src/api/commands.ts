// Typed wrappers of every back-end command the interface calls. Nothing else
// calls `invoke` directly.
import { Channel, invoke } from "../platform/bridge";
import type {
  AiChatMessage,
  AiChatResult,
  BackupImportResult,
  FileEntry,
  FolderEntry,
  GeneratedKeyPair,
  HostEntry,
  LocalForwardInfo,
  ProfileImportPreview,
  ProfileImportResult,
  QuickConnectConfig,
  RemoteFilesConnection,
  RemoteTextDocument,
  RemoteTextEncoding,
  SaveHostPayload,
  ServerMetricsSample,
  SessionEvent,
  Socks5ProxyInfo,
  SshPreferences,
  StartupStatus,
  TmuxSessionInfo,
  TransferDirection,
  TransferProgress,
  UpdateCheckResult,
  UpdateProgress,
} from "./records";

export const getStartupStatus = () => invoke<StartupStatus>("get_startup_status");
export const retryStartup = () => invoke<StartupStatus>("retry_startup");

export const listHosts = () => invoke<HostEntry[]>("list_hosts");
export const listFolders = () => invoke<FolderEntry[]>("list_folders");
export const saveHost = (payload: SaveHostPayload) => invoke<HostEntry>("save_host", { payload });
export const deleteHost = (id: string) => invoke<null>("delete_host", { id });
export const duplicateHost = (id: string) => invoke<HostEntry>("duplicate_host", { id });
export const createFolder = (name: string, parentId: string | null) =>
  invoke<FolderEntry>("create_folder", { name, parentId });
export const renameFolder = (id: string, name: string) => invoke<null>("rename_folder", { id, name });
export const deleteFolder = (id: string) => invoke<null>("delete_folder", { id });
export const moveHostToFolder = (hostId: string, folderId: string | null) =>
  invoke<null>("move_host_to_folder", { hostId, folderId });
export const trustHostKey = (hostPort: string, algorithm: string, fingerprint: string) =>
  invoke<null>("trust_host_key", { hostPort, algorithm, fingerprint });
export const removeTrustedHostKey = (hostPort: string) => invoke<null>("remove_trusted_host_key", { hostPort });
export const getSshPreferences = () => invoke<SshPreferences>("get_ssh_preferences");
export const saveSshPreferences = (preferences: SshPreferences) =>
  invoke<SshPreferences>("save_ssh_preferences", { preferences });
export const importSshConfig = () => invoke<HostEntry[]>("import_ssh_config");
export const generateSshKeypair = (name: string, passphrase: string | null) =>
  invoke<GeneratedKeyPair>("generate_ssh_keypair", { name, passphrase });
export const exportEncryptedBackup = (passphrase: string) => invoke<boolean>("export_encrypted_backup", { passphrase });
export const importEncryptedBackup = (passphrase: string) =>
  invoke<BackupImportResult | null>("import_encrypted_backup", { passphrase });
export const previewProfileImport = () => invoke<ProfileImportPreview | null>("preview_profile_import");
export const confirmProfileImport = (token: string) => invoke<ProfileImportResult>("confirm_profile_import", { token });
export const pickWorkspaceFile = () => invoke<string | null>("pick_workspace_file");
export const saveWorkspaceFile = (name: string, document: string) =>
  invoke<boolean>("save_workspace_file", { name, document });
export const takeDesktopLaunches = () => invoke<string[]>("take_desktop_launches");

export const connectSsh = (args: {
  hostId: string | null;
  quickConfig: QuickConnectConfig | null;
  authAttemptId: string | null;
  cols: number;
  rows: number;
  onEvent: Channel<SessionEvent>;
}) => invoke<string>("connect_ssh", args);
export const connectLocalShell = (cols: number, rows: number, onEvent: Channel<SessionEvent>) =>
  invoke<string>("connect_local_shell", { cols, rows, cwd: null, onEvent });
export const attachTmuxSession = (args: {
  sourceSessionId: string;
  tmuxId: string;
  cols: number;
  rows: number;
  onEvent: Channel<SessionEvent>;
}) => invoke<string>("attach_tmux_session", args);
export const listTmuxSessions = (sessionId: string) => invoke<TmuxSessionInfo[]>("list_tmux_sessions", { sessionId });
export const sampleServerMetrics = (sessionId: string) =>
  invoke<ServerMetricsSample>("sample_server_metrics", { sessionId });
export const cancelSshAttempt = (id: string) => invoke<null>("cancel_ssh_attempt", { id });
export const writeSession = (sessionId: string, data: number[]) => invoke<null>("write_session", { sessionId, data });
export const broadcastWriteSessions = (sessionIds: string[], data: number[]) =>
  invoke<number>("broadcast_write_sessions", { sessionIds, data });
export const resizeSession = (sessionId: string, cols: number, rows: number) =>
  invoke<null>("resize_session", { sessionId, cols, rows });
export const closeSession = (sessionId: string) => invoke<null>("close_session", { sessionId });
export const respondSshAuth = (id: string, answers: string[] | null) =>
  invoke<null>("respond_ssh_auth", { id, answers });
export const disconnectRemoteFiles = (connId: string) => invoke<null>("disconnect_remote_files", { connId });
export const connectRemoteFiles = (args: {
  hostId: string | null;
  quickConfig: QuickConnectConfig | null;
  sshSessionId: string | null;
  authAttemptId: string;
}) => invoke<RemoteFilesConnection>("connect_remote_files", args);
export const listRemoteDir = (connId: string, path: string) => invoke<FileEntry[]>("list_remote_dir", { connId, path });
export const remoteMkdir = (connId: string, path: string) => invoke<null>("remote_mkdir", { connId, path });
export const remoteRename = (connId: string, oldPath: string, newPath: string) =>
  invoke<null>("remote_rename", { connId, oldPath, newPath });
export const remoteDelete = (connId: string, path: string, isDir: boolean) =>
  invoke<null>("remote_delete", { connId, path, isDir });
export const remoteChmod = (connId: string, path: string, mode: number) => invoke<null>("remote_chmod", { connId, path, mode });
export const startTransfer = (args: {
  connId: string;
  taskId: string;
  direction: TransferDirection;
  localPath: string;
  remotePath: string;
  onProgress: Channel<TransferProgress>;
}) => invoke<null>("start_transfer", args);
export const cancelTransfer = (taskId: string) => invoke<null>("cancel_transfer", { taskId });
export const getLocalHomeDir = () => invoke<string>("get_local_home_dir");
export const listLocalDrives = () => invoke<string[]>("list_local_drives");
export const listLocalDir = (path: string) => invoke<FileEntry[]>("list_local_dir", { path });
export const isLocalDir = (path: string) => invoke<boolean>("is_local_dir", { path });
export const localMkdir = (path: string) => invoke<null>("local_mkdir", { path });
export const localRename = (oldPath: string, newPath: string) => invoke<null>("local_rename", { oldPath, newPath });
export const localDelete = (path: string, isDir: boolean) => invoke<null>("local_delete", { path, isDir });
// Failures reject with a RemoteEditError record rather than a text.
export const readRemoteText = (connId: string, path: string) =>
  invoke<RemoteTextDocument>("read_remote_text", { connId, path });
export const saveRemoteText = (
  connId: string,
  path: string,
  revision: string,
  text: string,
  encoding: RemoteTextEncoding | null,
) => invoke<RemoteTextDocument>("save_remote_text", { connId, path, revision, text, encoding });

export { Channel };

export const checkForUpdate = () => invoke<UpdateCheckResult>("check_for_update");
export const downloadAndLaunchUpdate = (url: string, expectedSha256: string | null, onProgress: Channel<UpdateProgress>) =>
  invoke<string>("download_and_launch_update", { url, expectedSha256, onProgress });
export const aiChatCompletion = (args: { baseUrl: string; apiKey: string; model: string; messages: AiChatMessage[] }) =>
  invoke<AiChatResult>("ai_chat_completion", args);
export const listLocalForwards = (sessionId: string) => invoke<LocalForwardInfo[]>("list_local_forwards", { sessionId });
export const listSocks5Proxies = (sessionId: string) => invoke<Socks5ProxyInfo[]>("list_socks5_proxies", { sessionId });
export const startLocalForward = (sessionId: string, localPort: number, remoteHost: string, remotePort: number) =>
  invoke<LocalForwardInfo>("start_local_forward", { sessionId, localPort, remoteHost, remotePort });
export const stopLocalForward = (sessionId: string, forwardId: string | null) =>
  invoke<null>("stop_local_forward", { sessionId, forwardId });
export const startSocks5Proxy = (sessionId: string, localPort: number) =>
  invoke<Socks5ProxyInfo>("start_socks5_proxy", { sessionId, localPort });
export const stopSocks5Proxy = (proxyId: string) => invoke<null>("stop_socks5_proxy", { proxyId });
