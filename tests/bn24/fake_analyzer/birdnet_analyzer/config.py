RESULT_TYPES = ["table"]
OUTPUT_PATH = ""


def get_config():
  return {k: v for k, v in globals().items() if k.isupper()}


def set_config(c):
  globals().update(c)
