"""The JSON-RPC methods over a data directory made the node's way: `veko-node init`, then blocks 1
to 103 through the node service (rpc_fixture), served by rpc_test_server --data-dir. The expected
values come from outside the node: the genesis hash from `init`'s own output, the genesis proposer
and the staking reserve address from b3sum, the light proof folded here with b3sum, bech32m written
here from the format's description."""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from rpc_harness import Checks, Server, exchange

NODE = os.environ.get("VEKO_NODE", "")
FIXTURE = os.environ.get("VEKO_RPC_FIXTURE", "")
ZEROS = "0" * 128
PRUNED_NOTICE = ("Cuerpo de transacciones podado tras ventana de retención de 31 días. "
                 "Cabecera criptográfica preservada permanentemente.")


def b3(data):
    """BLAKE3 with 64 bytes of output, by the b3sum tool."""
    out = subprocess.run(["b3sum", "--length", "64", "--no-names"], input=data, capture_output=True, check=True)
    return out.stdout.decode().strip()


def tagged(tag, data):
    return b3(struct.pack("<Q", len(tag)) + tag + data)


def bech32m(address_hex):
    alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
    gen = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3]

    def polymod(values):
        chk = 1
        for v in values:
            top = chk >> 25
            chk = (chk & 0x1ffffff) << 5 ^ v
            for i in range(5):
                chk ^= gen[i] if (top >> i) & 1 else 0
        return chk

    acc, bits, data = 0, 0, []
    for byte in bytes.fromhex(address_hex):
        acc, bits = acc << 8 | byte, bits + 8
        while bits >= 5:
            bits -= 5
            data.append(acc >> bits & 31)
    if bits:
        data.append(acc << (5 - bits) & 31)
    hrp = "veko"
    values = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp] + data
    checksum = polymod(values + [0] * 6) ^ 0x2bc830a3
    return hrp + "1" + "".join(alphabet[d] for d in data) + "".join(
        alphabet[checksum >> 5 * (5 - i) & 31] for i in range(6))


class Client:
    """One POST per connection, from a rotating loopback source so the per-address limit of 120 a
    minute is never reached."""

    def __init__(self, port):
        self.port = port
        self.n = 0

    def raw(self, method, params):
        self.n += 1
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": self.n}).encode()
        request = b"POST / HTTP/1.1\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body
        reply = exchange(self.port, request, source=f"127.0.0.{2 + self.n % 200}")
        head, _, payload = reply.partition(b"\r\n\r\n")
        return payload.decode()

    def call(self, method, *params):
        """The result's JSON text (exactly as sent) or ("error", code, message)."""
        text = self.raw(method, list(params))
        reply = json.loads(text)
        if "error" in reply:
            return ("error", reply["error"]["code"], reply["error"]["message"])
        match = re.fullmatch(r'\{"jsonrpc":"2\.0","result":(.*),"id":\d+\}', text, re.S)
        return match.group(1) if match else None


def main():
    t = Checks("JSON-RPC methods over a node's data directory")
    if not NODE or not FIXTURE:
        sys.exit("VEKO_NODE and VEKO_RPC_FIXTURE must be set")
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="veko-rpc-methods-", dir=base)
    try:
        data = os.path.join(work, "data")
        init = subprocess.run([NODE, "init", data], capture_output=True, text=True, check=True).stdout
        genesis = re.search(r"Hash Génesis:\s+([0-9a-f]{128})", init).group(1)
        facts = json.loads(subprocess.run([FIXTURE, data], capture_output=True, text=True, check=True).stdout)
        with Server("--data-dir", data) as srv:
            t.check("server bound", srv.port is not None)
            if srv.port is not None:
                run_checks(t, Client(srv.port), srv, genesis, facts)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    t.finish()


def run_checks(t, c, srv, genesis, facts):
    miner, payee = facts["miner"], facts["payee"]

    # --- chain and blocks ---
    g = json.loads(c.call("veko_getBlockByNumber", "0"))
    t.check("genesis: height 0", g["height"] == 0)
    t.check("genesis: zero parent", g["parent_hash"] == ZEROS)
    t.check("genesis: timestamp", g["timestamp"] == 1792533600)
    t.check("genesis: proposer = b3sum of the genesis text",
            g["proposer"] == b3(b"veko_genesis_brenmar_cluster"), g["proposer"][:16])
    t.check("genesis: block hash = init's", g["block_hash"] == genesis)
    t.check("block number", c.call("veko_blockNumber") == "103")

    latest = json.loads(c.call("veko_getLatestBlocks", "1000"))
    heights = [b["height"] for b in latest]
    t.check("latest 1000: highest first, 50 heights, 60 skipped",
            heights == [h for h in range(103, 53, -1) if h != 60], str(heights[:3]) + f" ({len(heights)})")
    pruned = json.loads(c.call("veko_getBlockByNumber", "1"))
    t.check("pruned height: pruned object", pruned.get("pruned") is True and pruned["height"] == 1 and
            pruned["header"]["height"] == 1 and pruned["message"] == PRUNED_NOTICE)
    t.check("pruning status on the daemon's settings", c.call("veko_getPruningStatus") ==
            '{"pruning_enabled":true,"is_archival":false,"retention_days":31,"retention_blocks":669600,'
            '"current_height":103,"last_pruned_height":1,"retained_blocks":102,"headers_permanently_preserved":true}')

    # --- balances ---
    unused = "ee" * 64
    t.check("unused address: balance", c.call("veko_getBalance", unused) == '{"atomic":0,"formatted":"0.00"}')
    t.check("unused address: outputs", c.call("veko_getUtxos", unused) == "[]")
    balance_text = c.call("veko_getBalance", miner)
    utxos_text = c.call("veko_getUtxos", miner)
    atomic = json.loads(balance_text)["atomic"]
    utxos = json.loads(utxos_text)
    total = sum(int(u["amount_str"]) for u in utxos)
    t.check("rewarded address: sum of amount_str = atomic", total == atomic and len(utxos) == 103,
            f"{len(utxos)} outputs")
    big = [u for u in utxos if int(u["amount_str"]) > 2 ** 64]
    t.check("amounts above 2^64 exact in the text", big and all(
        f'"amount":{u["amount_str"]},"amount_str":"{u["amount_str"]}"' in utxos_text for u in big) and
            f'"atomic":{atomic},' in balance_text)
    for method in ("veko_getBalance", "veko_getUtxos", "veko_getAccountBalance", "veko_getAccountHistory"):
        for address in (miner, payee):
            answers = {c.call(method, form) for form in (address, "0x" + address, bech32m(address))}
            t.check(f"{method}: hex, 0x and bech32m agree ({address[:6]})",
                    len(answers) == 1 and isinstance(next(iter(answers)), str))
    nullifiers = ["ab" * 64, "0x" + "cd" * 64, "ef" * 63, ""]
    as_array = c.call("veko_checkNullifiers", nullifiers)
    t.check("nullifiers: array and comma text agree", as_array == c.call("veko_checkNullifiers", ",".join(nullifiers))
            and as_array == f'[{{"nullifier":"{"ab" * 64}","spent":false}},{{"nullifier":"{"cd" * 64}","spent":false}}]')

    # --- light proof ---
    ids = facts["tip_ids"]
    proof = json.loads(c.call("veko_getLightProof", "103", ids[2]))
    steps = proof["proof_steps"]
    t.check("light proof: promoted then left", [s["direction"] for s in steps] == ["promoted", "left"] and
            steps[0]["sibling_hash"] == ZEROS and proof["tx_index"] == 2 and proof["total_leaves"] == 3)
    running = bytes.fromhex(proof["tx_id"])
    for step in steps:
        sibling = bytes.fromhex(step["sibling_hash"])
        if step["direction"] == "left":
            running = bytes.fromhex(tagged(b"VEKO-MERKLE-NODE-V1", sibling + running))
        elif step["direction"] == "right":
            running = bytes.fromhex(tagged(b"VEKO-MERKLE-NODE-V1", running + sibling))
        else:
            running = bytes.fromhex(tagged(b"VEKO-MERKLE-PROMOTED-NODE-V1", running))
    t.check("light proof: the b3sum fold reaches tx_merkle_root", running.hex() == proof["tx_merkle_root"] ==
            proof["header"]["tx_merkle_root"])
    t.check("light proof: wrong height", c.call("veko_getLightProof", "102", ids[2]) ==
            ("error", -32602, "Invalid params: tx_id no pertenece al bloque indicado"))

    # --- submission ---
    spare, spare_id = facts["spare"], facts["spare_id"]
    t.check("submission: id", c.call("veko_sendRawTransaction", spare) == f'"{spare_id}"')
    t.check("submission: the same again", c.call("veko_sendRawTransaction", spare) ==
            ("error", -32603, f"Internal error: Mempool rechazada: La transacción ya existe en mempool: {spare_id}"))
    t.check("submission: trailing 00", c.call("veko_sendRawTransaction", spare + "00") ==
            ("error", -32602, "Invalid params: Transacción inválida: contiene bytes residuales no consumidos"))
    t.check("submission: 4,194,306 characters", c.call("veko_sendRawTransaction", "0" * 4194306) ==
            ("error", -32602, "Invalid params: Hex inválido: Longitud hexadecimal excede el límite máximo permitido (2 MB)"))
    broadcasts = srv.wait_line(lambda l: l == f"broadcast {spare_id}", 5)
    count = sum(1 for l in srv.lines if l.startswith("broadcast "))
    t.check("broadcast: once per admission", broadcasts is not None and count == 1, f"{count} line(s)")

    # --- staking ---
    reserve = tagged(b"VEKO-STAKING-RESERVE-V1", b"staking_reserve_vault")
    t.check("addStake: refused with the b3sum reserve address", c.call("veko_addStake", "1") == (
        "error", -32602,
        "Invalid params: Operación rechazada: El incremento de stake requiere una transacción on-chain enviando "
        f"fondos a la dirección de reserva de staking '{reserve}' a través de veko_sendRawTransaction."))
    t.check("candidates: the one member, bonded at the minimum", c.call("veko_getCandidates") ==
            f'[{{"validator_id":"{miner}","bonded_amount":10000000000000000000000,"registered_at_block":0,"eligible":true}}]')


if __name__ == "__main__":
    main()
