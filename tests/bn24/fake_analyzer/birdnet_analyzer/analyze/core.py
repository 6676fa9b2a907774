def analyze(*args, **kwargs):
  raise AssertionError("the fake analyser is driven through its cli only")
