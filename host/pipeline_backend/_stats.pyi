"""pipeline_backend's window_stats op, registered with the host through its capsule."""
