/*
 * Runs the init command. It prints a header and then opens the data directory. It creates the
 * genesis block there and prints the block's hash. A failure to open or to create is printed to
 * stderr, and the function still returns normally.
 */
#include "node/cli/init_cmd.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "node/cli/console.hpp"
#include "node/cluster/files/data_dir.hpp"
#include "node/cluster/files/genesis.hpp"

namespace veko {

void init_database_cmd(std::string_view data_dir) {
  fmt::print("[Veko] Inicialización de Base de Datos y Bloque Génesis\n{}\n", kRule);
  fmt::print("  • Directorio de datos: {}\n", data_dir);
  // The header is flushed before opening, so it reaches the terminal ahead of any stderr message
  // the opening step produces.
  std::fflush(stdout);

  auto storage = open_data_dir(data_dir);
  if (!storage) {
    fmt::print(stderr, "Error al abrir base de datos en {}: {}\n", data_dir, storage.error());
    return;
  }

  auto genesis = create_genesis(*storage);
  if (genesis) {
    fmt::print("  • Estado:              Inicializado con éxito\n");
    fmt::print("  • Hash Génesis:        {}\n", *genesis);
  } else {
    fmt::print(stderr, "  • Error:               {}\n", genesis.error());
  }
  fmt::print("{}\n", kRule);
}

}  // namespace veko
