#pragma once
// The texts the consensus worker's operations return or print. An operation that fails ends in one
// of these, its slots filled with the failing value and the display text of the lower error; the
// event handler and the pacemaker print or drop it. Keeping them in one place keeps every operation
// (and the block production built on the same worker) on the same wording.

namespace veko::worker_text {

// Block production.
inline constexpr char kProposeFailed[] = "Error al proponer bloque: {}";
inline constexpr char kOwnProposalUnsafe[] = "Violación de seguridad SafeNode en propuesta propia: {}";
inline constexpr char kOwnVoteSignFailed[] = "Error al firmar voto propio: {}";
inline constexpr char kOwnVoteRecordFailed[] = "Error al persistir registro de voto propio: {}";
inline constexpr char kSimulationFailed[] = "Fallo al aplicar ancestro {} en simulación: {}";

// Proposal validation.
inline constexpr char kInvalidTransition[] = "Transición de estado inválida para bloque {}: {}";
inline constexpr char kStateRootMismatch[] = "Discrepancia de state_root en bloque {}: esperado {}, recibido {}";
inline constexpr char kInvalidProposal[] = "Propuesta inválida: {}";
inline constexpr char kObserverJustifyInvalid[] = "QC de justificación inválido en observador: {}";
inline constexpr char kObserverLockFailed[] = "Fallo al actualizar locked_qc en observador: {}";
// The genesis certificate carries no signature; only the first block may stand on it.
inline constexpr char kGenesisJustifyAbove[] = "QC génesis no es válido para bloque de altura {}";
// A proposal whose leader vote (or certificate) this node has not seen: the header carries no
// signature, so anyone could have written it in the leader's name.
inline constexpr char kProposalUnauthenticated[] = "Propuesta #{} de la vista {} sin voto verificado de su líder";
// Across an election the committee that certifies a block is read off its branch; while part of
// that branch is not at hand (or lies past an election this node has not committed), no check of
// the block against a committee can be made yet.
inline constexpr char kCommitteeUndetermined[] = "comité certificador del bloque #{} aún no determinable en este nodo";

// Votes and certificates.
inline constexpr char kVoteFailed[] = "Error al procesar voto: {}";
inline constexpr char kQcSaveFailed[] = "Fallo al guardar QC: {}";
inline constexpr char kGenesisQcGossiped[] = "QC génesis no es aceptable vía gossip";
inline constexpr char kGossipQcInvalid[] = "QC inválido recibido vía gossip: {}";
inline constexpr char kLockFailed[] = "Fallo al actualizar locked_qc: {}";

// The commit pipeline.
inline constexpr char kCommitApplyFailed[] = "Fallo al aplicar bloque {} sobre estado UTXO: {}";
inline constexpr char kCommitStoreFailed[] = "Fallo al persistir bloque finalizado: {}";
inline constexpr char kCommitLogFailed[] = "Fallo al registrar bloque en WAL UTXO: {}";
inline constexpr char kCommitSnapshotFailed[] = "Fallo al guardar instantánea UTXO en disco: {}";
inline constexpr char kCommitMetaFailed[] = "Fallo al actualizar metadatos tras commit: {}";
inline constexpr char kPendingSaveFailed[] = "Fallo al persistir bloque pendiente: {}";

// Synchronisation.
inline constexpr char kSyncStoreFailed[] = "Fallo al persistir bloque histórico en disco: {}";
inline constexpr char kSyncLogFailed[] = "Fallo al registrar bloque histórico en WAL UTXO: {}";
inline constexpr char kSyncSnapshotFailed[] = "Fallo al guardar instantánea UTXO: {}";
inline constexpr char kSyncMetaFailed[] = "Fallo al actualizar metadatos tras sincronización: {}";
inline constexpr char kSyncJustifyInvalid[] = "QC de justificación inválido en bloque #{}: {}";
inline constexpr char kSyncOutOfSequence[] = "Bloque fuera de secuencia: esperado {}, recibido {}";
inline constexpr char kSyncPreviousHeader[] = "Fallo al consultar cabecera previa en altura {}: {}";
inline constexpr char kSyncParentMismatch[] = "Discrepancia en parent_hash para bloque #{}: esperado {}, recibido {}";
inline constexpr char kSyncJustifyView[] = "QC de justificación inválido en bloque #{}: vista QC {} >= vista bloque {}";
inline constexpr char kSyncGenesisQc[] = "QC génesis prohibido para bloque histórico #{}";
inline constexpr char kSyncJustifyParent[] = "Discrepancia entre parent_hash y justify_qc.block_hash en bloque #{}";
inline constexpr char kSyncJustifyHeight[] = "Altura de justify_qc no consecutiva en bloque #{}";
inline constexpr char kSyncApplyFailed[] = "Fallo al aplicar bloque histórico {}: {}";
inline constexpr char kSyncOverweight[] =
    "Peso de transacciones regulares del bloque histórico #{} ({} B) excede el máximo permitido ({} B)";
inline constexpr char kSyncStateRoot[] = "Discrepancia de state_root en bloque #{}: en encabezado {}, en UTXO {}";
// A peer can send any chain whose certificates the committee once signed (one certificate per
// block proves only that a quorum voted for it, not that it was committed); a block is applied only
// under a two-chain of consecutive views whose upper block is itself certified.
inline constexpr char kSyncUnproven[] = "Bloque #{} sin prueba de confirmación verificable";
// A block that arrives without any transaction (the decoder lets it through) has no coinbase to
// apply; refused before anything reads a first transaction.
inline constexpr char kBlockWithoutTransactions[] = "Bloque #{} sin transacciones: falta la coinbase";

// Restart: the UTXO files already hold a block that chain.meta does not name yet (a crash fell
// between the two writes), and that block cannot be read back.
inline constexpr char kRollForwardFailed[] = "Fallo al completar el bloque #{} interrumpido antes del reinicio: {}";

// Console lines (each printed with a line break).
inline constexpr char kQuorumLine[] = "  [BFT Quórum] Certificado QC obtenido para Bloque #{} [Hash: {}]";
inline constexpr char kFinalityLine[] = "  [BFT Finalidad] Bloque #{} confirmado y sellado en disco | Hash: {} | Minado: {} VEKO";
inline constexpr char kEquivocationLine[] =
    "  ⚠ [Equivocación] El validador {} votó por dos bloques en la vista {}; evidencia verificada (sin penalización local).";
inline constexpr char kDepositErrorLine[] = "  ⚠ [Staking Deposit Error] Bloque #{}: {}";
inline constexpr char kStakingErrorLine[] = "  ⚠ [Staking Error] Error durante la transición de época en bloque #{}: {}";
inline constexpr char kEpochLine[] = "  ★ [Transición de Época] {} alcanzada en bloque #{}. Nuevo comité BFT electo con {} validadores.";

// The error texts the worker builds for ConsensusError payloads.
inline constexpr char kNotInCommittee[] = "El nodo {} no pertenece al comité validador activo";

}  // namespace veko::worker_text
