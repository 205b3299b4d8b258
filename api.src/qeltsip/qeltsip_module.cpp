/* The plug-in itself: every entry point comes from the library archive,
 * linked whole; the version script exports the CIPI_ functions only. */
