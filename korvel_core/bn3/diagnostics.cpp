// Built in a following change.
