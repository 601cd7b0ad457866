// Image and text embedding with the loaded image–text model.
#pragma once

#include <string>
#include <vector>

namespace tolvane::embedder {

// A text key and its embedding (the tag label list of classification is a list of them).
struct KeyedVector {
  std::string key;
  std::vector<float> vector;
};

}  // namespace tolvane::embedder
