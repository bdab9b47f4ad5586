/*
 * Builds the usage text, with kRule above and below the command list, and prints it, then waits
 * for the user to press ENTER before returning.
 */
#include "node/cli/help.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "node/cli/console.hpp"

namespace veko {

std::string help_text() {
  // Neither `wallet restore` nor the optional arguments of `wallet send`, `cluster-init` and `start`
  // are listed, although the parser accepts them.
  return fmt::format(
      "[Veko] Nodo Validador Post-Cuántico\n"
      "{0}\n"
      "Uso: veko-node <COMANDO> [OPCIONES]\n"
      "\n"
      "Comandos disponibles:\n"
      "  curve              Muestra los hitos de la curva monetaria (2026-2050)\n"
      "  keygen [ESQUEMA]   Genera claves PQC efímeras (mldsa | falcon | hybrid)\n"
      "  wallet create [RUTA] [ESQUEMA] [PASSWORD]  Crea y cifra una billetera en disco con Argon2id\n"
      "  wallet show   [RUTA] [PASSWORD]            Verifica el estado y la contraseña de la billetera\n"
      "  wallet export [RUTA] [PASSWORD]            Exporta la clave privada de forma autorizada\n"
      "  wallet send   [RUTA] [DESTINO] [CANTIDAD]  Firma y transmite una transacción a la red\n"
      "  init [DATA_DIR]    Inicializa la base de datos y el bloque Génesis\n"
      "  run [DATA_DIR] [N] Ejecuta N rondas operativas del motor BFT\n"
      "  start [CONFIG]     Inicia el daemon del nodo validador conectado a la red P2P\n"
      "  cluster-init [N]   Genera claves, génesis y configs para un clúster de N nodos\n"
      "  help               Muestra este mensaje de ayuda\n"
      "{0}\n"
      "\n"
      "Presiona ENTER para cerrar esta ventana...\n",
      kRule);
}

void show_help() {
  // The text is written and flushed before the blocking read, so it is on screen while the command
  // waits.
  const std::string text = help_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // c is an int so EOF stays distinct from every byte; characters typed before ENTER are read and
  // discarded, and the loop ends at the first newline or at EOF.
  int c;
  do {
    c = std::getchar();
  } while (c != EOF && c != '\n');
}

}  // namespace veko
