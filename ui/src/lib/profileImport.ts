// What the import dialog shows of a preview: addresses as one would type
// them, and the cloud tools' own commands that print the inventories read.
import type { ProfileImportHost } from "../api/records";

export const CLOUD_EXPORT_COMMANDS = [
  "aws ec2 describe-instances --output json --no-cli-pager > aws-ec2.json",
  "doctl compute droplet list --output json > digitalocean-droplets.json",
  "az vm list --show-details --output json > azure-vms.json",
] as const;

/** host:port, an IPv6 address in brackets. */
export function importAddress(h: Pick<ProfileImportHost, "host" | "port">): string {
  const host = h.host.includes(":") ? `[${h.host}]` : h.host;
  return `${host}:${h.port}`;
}

/** user@host:port as the row shows it. */
export function importTarget(h: Pick<ProfileImportHost, "host" | "port" | "username">): string {
  return `${h.username}@${importAddress(h)}`;
}
