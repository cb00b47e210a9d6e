# The wire structs of the RPC protocol between two nodes.
#
# The bytes on the wire are fixed: every field sits at the data offset or
# pointer index that other nodes expect, so fields keep their ordinals and
# their order here forever (the layout test pins the offsets the coders rely
# on). Unions list their members in wire-tag order. Choices made by a
# four-character code (address, dial info and crypto info variants) point at
# their struct through an AnyPointer; codes, commands and kinds are plain
# integers, so an unknown value reaches the coder, which decides what it
# means. No field has a non-zero default.

@0x80efd75a04f5812b;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("lumerk::wire");

# ---- Keys ------------------------------------------------------------------

# A crypto kind code (first character in the most significant byte) and the
# bare value.
struct TypedKey {
  kind @0 :UInt32;
  value @1 :Data;
}

# A bare value whose kind is given by its context.
struct BareKey {
  value @0 :Data;
}

# ---- Addresses and dial info -----------------------------------------------

# a.b.c.d as a*2^24 + b*2^16 + c*2^8 + d.
struct AddressIPV4 {
  addr @0 :UInt32;
}

# The sixteen address bytes in four big-endian groups.
struct AddressIPV6 {
  addr0 @0 :UInt32;
  addr1 @1 :UInt32;
  addr2 @2 :UInt32;
  addr3 @3 :UInt32;
}

struct Address {
  addressType @0 :UInt32;   # ipV4 or ipV6
  address @1 :AnyPointer;   # AddressIPV4 or AddressIPV6, by addressType
}

struct SocketAddress {
  port @0 :UInt16;
  address @1 :Address;
}

struct DialInfoUDP {
  socketAddress @0 :SocketAddress;
}

struct DialInfoTCP {
  socketAddress @0 :SocketAddress;
}

struct DialInfoWS {
  socketAddress @0 :SocketAddress;
  request @1 :Text;         # the whole URL, "ws://" included
}

struct DialInfo {
  protocolType @0 :UInt32;  # pUDP, pTCP or p_WS
  detail @1 :AnyPointer;    # DialInfoUDP, DialInfoTCP or DialInfoWS, by protocolType
}

struct DialInfoDetail {
  class @0 :UInt32;         # dicD, dicM, dicF, dicB, dicA or dicP
  dialInfo @1 :DialInfo;
}

# What the answering node saw as the asker's address.
struct SenderInfo {
  socketAddress @0 :SocketAddress;
}

# ---- Node info and peer info -----------------------------------------------

struct CryptoInfoLMK0 {
  publicKey @0 :Data;
}

struct CryptoInfo {
  kind @0 :UInt32;          # crypto kind code
  detail @1 :AnyPointer;    # CryptoInfoLMK0 for LMK0
}

struct RelayInfo {
  timestamp @0 :UInt64;
  relayKind @1 :UInt32;     # rkIB or rkOB
  nodeIds @2 :List(TypedKey);
  outboundProtocols @3 :List(UInt32);
  addressTypes @4 :List(UInt32);
  dialInfoDetailList @5 :List(DialInfoDetail);
}

struct NodeInfo {
  timestamp @0 :UInt64;
  envelopeSupport @1 :List(UInt32);
  cryptoInfoList @2 :List(CryptoInfo);
  capabilities @3 :List(UInt32);
  outboundProtocols @4 :List(UInt32);
  addressTypes @5 :List(UInt32);
  dialInfoDetailList @6 :List(DialInfoDetail);
  relayInfoList @7 :List(RelayInfo);
}

# A node info message (stream-framed, root NodeInfo) and the signatures over
# its bytes.
struct PeerInfo {
  nodeInfoMessage @0 :Data;
  signatures @1 :List(TypedKey);
}

# ---- Routes ----------------------------------------------------------------

struct RouteHopData {
  nonce @0 :BareKey;
  blob @1 :Data;
}

struct RouteHop {
  node :union {
    nodeId @0 :TypedKey;
    peerInfo @1 :PeerInfo;
  }
  nextHop @2 :RouteHopData;
}

struct PrivateRoute {
  publicKey @0 :TypedKey;
  hops :union {
    firstHop @1 :RouteHop;
    data @2 :RouteHopData;
    empty @3 :Void;
  }
}

struct SafetyRoute {
  publicKey @0 :TypedKey;
  hops :union {
    data @1 :RouteHopData;
    private @2 :PrivateRoute;
  }
}

struct RoutedOperation {
  sequencing @0 :UInt32;    # sqNP, sqPO or sqEO
  signatures @1 :List(TypedKey);
  nonce @2 :BareKey;
  data @3 :Data;
}

# ---- Signal info -----------------------------------------------------------

struct SignalInfoHolePunch {
  receipt @0 :Data;
  peerInfo @1 :PeerInfo;
  dialInfo @2 :DialInfo;
}

struct SignalInfoReverseConnect {
  receipt @0 :Data;
  peerInfo @1 :PeerInfo;
}

struct SignalInfo {
  union {
    holePunch @0 :SignalInfoHolePunch;
    reverseConnect @1 :SignalInfoReverseConnect;
  }
}

# ---- DHT values ------------------------------------------------------------

# The root of a value blob.
struct ValueData {
  seq @0 :UInt32;
  data @1 :Data;
  writer @2 :TypedKey;
  nonce @3 :BareKey;
}

struct SignedValueData {
  valueData @0 :Data;       # the value blob, byte for byte
  signature @1 :TypedKey;
}

struct SignedValueDescriptor {
  owner @0 :TypedKey;
  schemaData @1 :Data;
  signature @2 :TypedKey;
}

# Inclusive subkey numbers.
struct SubkeyRange {
  start @0 :UInt32;
  end @1 :UInt32;
}

# ---- Questions -------------------------------------------------------------

struct NodeStatus {}

struct OperationStatusQ {
  nodeStatus @0 :NodeStatus;
}

struct OperationFindNodeQ {
  hashCoordinate @0 :TypedKey;
  capabilities @1 :List(UInt32);
}

struct OperationAppCallQ {
  message @0 :Data;
}

struct OperationGetValueQ {
  key @0 :TypedKey;
  subkey @1 :UInt32;
  wantDescriptor @2 :Bool;
}

struct OperationSetValueQ {
  key @0 :TypedKey;
  subkey @1 :UInt32;
  value @2 :SignedValueData;
  descriptor @3 :SignedValueDescriptor;
}

struct OperationWatchValueQ {
  key @0 :TypedKey;
  subkeys @1 :List(SubkeyRange);
  duration @2 :UInt64;
  count @3 :UInt32;
  watchId @4 :UInt64;
}

struct OperationInspectValueQ {
  key @0 :TypedKey;
  subkeys @1 :List(SubkeyRange);
  wantDescriptor @2 :Bool;
}

struct OperationTransactBeginQ {
  key @0 :TypedKey;
  descriptor @1 :SignedValueDescriptor;
  wantDescriptor @2 :Bool;
}

struct OperationTransactCommandQ {
  key @0 :TypedKey;
  transactionId @1 :UInt64;
  command @2 :UInt16;       # End 0, Commit 1, Rollback 2, Get 3, Set 4
  seqs @3 :List(UInt32);
  subkey @4 :UInt32;        # 4294967295: no subkey
  value @5 :SignedValueData;
}

struct Question {
  respondTo :union {
    sender @0 :Void;
    privateRoute @1 :PrivateRoute;
  }
  detail :union {
    statusQ @2 :OperationStatusQ;
    findNodeQ @3 :OperationFindNodeQ;
    appCallQ @4 :OperationAppCallQ;
    getValueQ @5 :OperationGetValueQ;
    setValueQ @6 :OperationSetValueQ;
    watchValueQ @7 :OperationWatchValueQ;
    inspectValueQ @8 :OperationInspectValueQ;
    transactBeginQ @9 :OperationTransactBeginQ;
    transactCommandQ @10 :OperationTransactCommandQ;
  }
}

# ---- Statements ------------------------------------------------------------

struct OperationValidateDialInfo {
  dialInfo @0 :DialInfo;
  receipt @1 :Data;
  redirect @2 :Bool;
}

struct OperationRoute {
  safetyRoute @0 :SafetyRoute;
  operation @1 :RoutedOperation;
}

struct OperationReturnReceipt {
  receipt @0 :Data;
}

struct OperationAppMessage {
  message @0 :Data;
}

struct OperationValueChanged {
  key @0 :TypedKey;
  subkeys @1 :List(SubkeyRange);
  count @2 :UInt32;
  watchId @3 :UInt64;
  value @4 :SignedValueData;
}

struct Statement {
  detail :union {
    validateDialInfo @0 :OperationValidateDialInfo;
    route @1 :OperationRoute;
    signal @2 :SignalInfo;
    returnReceipt @3 :OperationReturnReceipt;
    appMessage @4 :OperationAppMessage;
    valueChanged @5 :OperationValueChanged;
  }
}

# ---- Answers ---------------------------------------------------------------

struct OperationStatusA {
  nodeStatus @0 :NodeStatus;
  senderInfo @1 :SenderInfo;
}

struct OperationFindNodeA {
  peers @0 :List(PeerInfo);
}

struct OperationAppCallA {
  message @0 :Data;
}

struct OperationGetValueA {
  accepted @0 :Bool;
  value @1 :SignedValueData;
  peers @2 :List(PeerInfo);
  descriptor @3 :SignedValueDescriptor;
}

struct OperationSetValueA {
  accepted @0 :Bool;
  needDescriptor @1 :Bool;
  value @2 :SignedValueData;
  peers @3 :List(PeerInfo);
}

struct OperationWatchValueA {
  accepted @0 :Bool;
  duration @1 :UInt64;
  peers @2 :List(PeerInfo);
  watchId @3 :UInt64;
}

struct OperationInspectValueA {
  accepted @0 :Bool;
  seqs @1 :List(UInt32);
  peers @2 :List(PeerInfo);
  descriptor @3 :SignedValueDescriptor;
}

struct OperationTransactBeginA {
  accepted @0 :Bool;
  needDescriptor @1 :Bool;
  descriptor @2 :SignedValueDescriptor;
  transactionId @3 :UInt64; # 0: no transaction id
  duration @4 :UInt64;
  seqs @5 :List(UInt32);
  peers @6 :List(PeerInfo);
}

struct OperationTransactCommandA {
  transactionValid @0 :Bool;
  duration @1 :UInt64;
  seqs @2 :List(UInt32);
  subkey @3 :UInt32;        # 4294967295: no subkey
  value @4 :SignedValueData;
}

struct Answer {
  detail :union {
    statusA @0 :OperationStatusA;
    findNodeA @1 :OperationFindNodeA;
    appCallA @2 :OperationAppCallA;
    getValueA @3 :OperationGetValueA;
    setValueA @4 :OperationSetValueA;
    watchValueA @5 :OperationWatchValueA;
    inspectValueA @6 :OperationInspectValueA;
    transactBeginA @7 :OperationTransactBeginA;
    transactCommandA @8 :OperationTransactCommandA;
  }
}

# ---- Operations ------------------------------------------------------------

struct RPCOperation {
  opId @0 :UInt64;
  senderPeerInfo @1 :PeerInfo;
  targetNodeInfoTs @2 :UInt64;
  kind :union {
    question @3 :Question;
    statement @4 :Statement;
    answer @5 :Answer;
  }
}

# The operation's bytes (a stream-framed RPCOperation message) and, when
# signed, the signer's public key and the signature.
struct SignedOperation {
  operationData @0 :Data;
  signer @1 :TypedKey;
  signature @2 :TypedKey;
}
