// The short date of lists and messages. No DOM access here.

// An empty value gives ""; a value that is not a date comes back unchanged;
// a date shows as abbreviated month, day, hour and two-digit minute in the
// user's locale (`locale` and `options` are for tests that need a fixed one).
export function formatDate(value, locale = undefined, options = {}) {
  if (value === undefined || value === null || value === "") return "";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  try {
    return date.toLocaleString(locale, {
      month: "short",
      day: "numeric",
      hour: "numeric",
      minute: "2-digit",
      ...options,
    });
  } catch {
    return value;
  }
}
