// What this build has. Every entry of a feature (buttons, menus, shortcuts,
// palette actions) asks here, so a feature that is off is shown as not
// available instead of answering "Command … not found". A feature lands by
// switching its "on" in buildFeatures.json; a test holds each switch to the
// commands the program actually routes.
import table from "../buildFeatures.json";

export type Feature = keyof typeof table;

export function hasFeature(feature: Feature): boolean {
  return table[feature].on;
}

/** Props that grey an entry of a feature this build lacks, with the reason on hover. */
export function unlessMissing(feature: Feature, reason: string): { disabled?: boolean; hint?: string } {
  return hasFeature(feature) ? {} : { disabled: true, hint: reason };
}
