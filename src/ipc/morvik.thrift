// The service that the drive process serves and this program calls.

include "nodemetadata.thrift"

namespace cpp quarn.ipc.morvik

enum DownloadErrorReason {
  UNKNOWN = 0,
  PERMISSION = 1,
}

// The error of an item operation on the drive.
enum FSErrorCode {
  // The item is in a state that forbids the operation.
  ITEM_CONFLICT = 1,
  // The target name is taken.
  ITEM_NAME_IN_USE = 2,
  ITEM_DOESNT_EXIST = 3,
  // The parent is in a state that forbids the operation.
  PARENT_CONFLICT = 4,
  // The source folder of a move does not exist.
  OLD_PARENT_DOESNT_EXIST = 5,
  // The target folder of a move does not exist.
  NEW_PARENT_DOESNT_EXIST = 6,
  PARENT_DOESNT_EXIST = 7,
  // The folder is not empty.
  NOT_EMPTY = 8,
  // Nothing needed doing; the operation counts as done.
  SUCCESS_NOOP = 9,
  // The drive does not support the operation.
  NOT_IMPLEMENTED = 10,
  // The name is not allowed on the drive.
  ITEM_NAME_NOT_VALID = 11,
}

// A file that an application holds open on the drive.
struct OpenFileHandle {
  1: required string applicationName,
  2: required string vpath,
}

// The drive's whole tree.
struct FSSnapshot {
  // The drive's event-stream position that goes with the snapshot.
  1: required i64 streamPosition,
  2: required i64 rootInodeId,
  3: required list<nodemetadata.NodeMetadata> nodes,
}

// The failure of one content request.
struct DownloadError {
  // The requestId of the startFileDownload that failed.
  1: required i64 requestId,
  // Not sent when unset; read as UNKNOWN when absent.
  2: optional DownloadErrorReason reason = DownloadErrorReason.UNKNOWN,
}

exception FSOperationException {
  1: optional FSErrorCode errorCode,
}

service SyncToMorvik {
  // Whether the drive accepts calls.
  bool isReady(),
  // The service ids of the folders whose children the drive already holds.
  list<string> getMsyncedFolders(),
  oneway void setSize(1: string vpath, 2: i64 size),
  oneway void setQuarnId(1: string vpath, 2: string quarnId),
  // One block of a file's content for a startFileDownload request, offset counted from the
  // start of the file.
  oneway void sendFileData(1: i64 requestId, 2: binary data, 3: i64 offset),
  // A content request failed.
  oneway void reportDownloadError(1: DownloadError downloadError),
  list<OpenFileHandle> getOpenFileHandles(),
  FSSnapshot fetchFSSnapshot(),
  // Every file-level event up to this stream position has been durably handled.
  oneway void reportFlesProcessed(1: i64 hwmStreamPosition),
  // An upload of the file at vpath begins (once per attempt); requestId grows from call to call.
  // The drive keeps the content and its dirty mark until a reportUploadSucceeded for the same
  // vpath with an equal or greater requestId arrives.
  oneway void reportUploadStarting(1: i64 requestId, 2: string vpath),
  // That upload finished: the version current at the matching reportUploadStarting is clean.
  oneway void reportUploadSucceeded(1: i64 requestId, 2: string vpath),
  nodemetadata.NodeMetadata createItem(1: nodemetadata.NodeMetadata nodeMetadata, 2: i64 parentInodeId)
      throws (1: FSOperationException error),
  void deleteItem(1: i64 itemInodeId) throws (1: FSOperationException error),
  nodemetadata.NodeMetadata editItem(1: i64 itemInodeId, 2: nodemetadata.NodeMetadata nodeMetadata)
      throws (1: FSOperationException error),
  nodemetadata.NodeMetadata moveItem(1: i64 itemInodeId, 2: i64 newParentInodeId, 3: i64 oldParentInodeId,
                                     4: string newName, 5: string oldName)
      throws (1: FSOperationException error),
  nodemetadata.NodeMetadata setItemMutability(1: i64 itemInodeId, 2: bool isMutable)
      throws (1: FSOperationException error),
}
