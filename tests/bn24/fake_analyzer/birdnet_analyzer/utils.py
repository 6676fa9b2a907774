def collect_audio_files(path, max_files=None):
  return [f"unhooked collector: {path}"]
