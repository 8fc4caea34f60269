#pragma once
// The icons compiled into the shell library (a static library registers them only
// when asked).
namespace shell {
void initResources();
}
