// The service that this program serves and the drive process calls.

include "nodemetadata.thrift"

namespace cpp quarn.ipc.sync

// One change on the drive. A creation has an oldNode whose inodeId is 0, a deletion a newNode
// whose inodeId is 0; any other change carries both nodes.
struct FileLevelEvent {
  // The event's position in the drive's event stream; positions grow.
  1: optional i64 eventId,
  2: optional nodemetadata.NodeMetadata oldNode,
  3: optional nodemetadata.NodeMetadata newNode,
}

service MorvikToSync {
  // The drive process is up; its SyncToMorvik server listens on this TCP port.
  oneway void clientReady(1: i32 serverPortNumber),
  oneway void newEvent(1: FileLevelEvent event),
  // Fetch the metadata of this service folder's children; a higher weight is more urgent.
  oneway void fetchFolder(1: string quarnId, 2: i64 priorityWeight),
  // Send the content of this service file, tagged with requestId.
  oneway void startFileDownload(1: i64 requestId, 2: string quarnId),
  // The service id of the synced item behind this node, or an empty text.
  string getQuarnId(1: i64 inodeId, 2: nodemetadata.ItemType itemType),
  // This program's process id.
  i32 getSyncPid(),
}
