// Placeholder so the library exists before its first driver lands.
