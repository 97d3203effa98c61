// Placeholder so the library exists before the copy engine lands.
