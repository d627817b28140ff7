// Keeps the plug-in library non-empty while its folders fill up.
