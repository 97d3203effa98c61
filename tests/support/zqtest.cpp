// Placeholder: replaced by the logger capture sink.
