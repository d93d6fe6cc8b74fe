#pragma once

namespace quarvel::sidecar {

// Makes every log record that passes the filter also a "log" event on standard output.
void install_log_layer();

}  // namespace quarvel::sidecar
