// The workspace checker's and library's refusals in the interface's language.
import type { Texts } from "../i18n";
import type { LibraryProblem } from "../lib/workspaceLibrary";

export function workspaceProblemText(p: LibraryProblem, t: Texts["workspaceUI"]["errors"]): string {
  switch (p.code) {
    case "field": return t.field(p.field);
    case "duplicateAlias": return t.duplicateAlias(p.alias);
    case "repeatedEndpoint": return t.repeatedEndpoint(p.host);
    case "routeTooLong": return t.routeTooLong(p.max);
    case "selectHosts": return t.selectHosts(p.max);
    case "ambiguousAlias": return t.ambiguousAlias(p.alias);
    case "missingProfile": return t.missingProfile(p.label);
    case "missingFileProfile": return t.missingFileProfile(p.label);
    case "aliasConflict": return t.aliasConflict(p.label);
    default: return t[p.code];
  }
}
