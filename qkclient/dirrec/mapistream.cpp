#include "dirrec/mapistream.h"

mapistream::~mapistream() = default;

const char* mapistream::classname() const { return "mapistream"; }
