/*
 * Picks the head from which a checkpoint chain continues, then extends that chain by one progress
 * document. The first function loads the given heads as links, checks them against the scope and
 * walks back from the higher index to see whether the lower one is an ancestor. Its result can be
 * passed as the predecessor of the second, which loads that chain, seeds a tip from it and hands
 * the tip to `extend`.
 */
#include "core/checkpoint/predecessor.hpp"

namespace morvelin_core::durability {

using err::Code;

namespace {

err::Result<Link> cursor_link(const store::Store& store, const CheckpointScope& scope, const ObjectRef& ref) {
  Link link = MV_TRY(local_link(store, ref));
  if (link.operation != scope.operation || link.plan != scope.plan)
    return err::refuse(Code::CROSS_SUBJECT_REPLAY, "checkpoint cursor differs from its operation or plan");
  return link;
}

}  // namespace

err::Result<std::optional<ObjectRef>> checkpoint_predecessor(const store::Store& store, const CheckpointScope& scope,
                                                             const std::optional<ObjectRef>& local,
                                                             const std::optional<ObjectRef>& acknowledged) {
  if (!local && !acknowledged) return std::nullopt;
  // With a single head this loads that one, so it is checked against the scope before the next
  // line returns it.
  const Link first = MV_TRY(cursor_link(store, scope, local ? *local : *acknowledged));
  if (!local || !acknowledged) return local ? local : acknowledged;
  const Link second = MV_TRY(cursor_link(store, scope, *acknowledged));
  if (*local == *acknowledged) return local;
  // On equal indices the local head counts as the newer one.
  const bool local_newer = first.index >= second.index;
  const ObjectRef& newer = local_newer ? *local : *acknowledged;
  const ObjectRef& older = local_newer ? *acknowledged : *local;
  const std::uint64_t older_index = local_newer ? second.index : first.index;
  ObjectRef current = newer;
  Link link = local_newer ? first : second;
  // With heads at index 7 and 4, three steps load links 6, 5 and 4, and the reference reached is
  // then compared with the older head. On equal indices no step runs, so two different heads count
  // as a fork.
  for (std::uint64_t steps = 0; link.index > older_index; ++steps) {
    if (steps >= kLinkCap) return err::refuse(Code::COUNT_CAP, "checkpoint ancestry exceeds its link cap");
    if (!link.prev) return err::refuse(Code::CROSS_SUBJECT_REPLAY, "checkpoint ancestry is inconsistent");
    const ObjectRef prev = *link.prev;
    Link before = MV_TRY(local_link(store, prev));
    // Indices must fall by exactly one per step, so the walk cannot jump past `older_index` or
    // loop.
    if (before.index + 1 != link.index || before.plan != scope.plan || before.operation != scope.operation)
      return err::refuse(Code::CROSS_SUBJECT_REPLAY, "checkpoint ancestry is inconsistent");
    current = prev;
    link = std::move(before);
  }
  if (!(current == older))
    return err::refuse(Code::TRANSACTION_CONFLICT, "local and acknowledged checkpoint chains forked");
  return newer;
}

err::Result<CheckpointExport> checkpoint_bytes(const store::Store& store, const CheckpointScope& scope,
                                               const std::optional<ObjectRef>& predecessor, std::string_view progress,
                                               std::span<const ObjectRef> named,
                                               std::optional<std::string_view> hold) {
  std::optional<Set> chain;
  if (predecessor) {
    chain = MV_TRY(local_chain(store, *predecessor, scope.plan));
    if (chain->operation != scope.operation)
      return err::refuse(Code::CROSS_SUBJECT_REPLAY, "checkpoint belongs to another operation slot");
  }
  CheckpointExport out;
  // Tested after the chain is loaded, so a bad predecessor is refused even when there is no
  // progress to write.
  if (progress.empty()) return out;
  Tip tip;
  if (chain) {
    tip.head = predecessor;
    tip.links = chain->links;
    tip.bytes = chain->bytes;
    // Digests the chain already holds go into `seen`, which `extend` receives with the tip.
    for (const ObjectRef& r : chain->blobs) tip.seen.insert(r.sha256);
    out.documents = MV_TRY(local_documents(store, *predecessor));
  }
  Extended extended = MV_TRY(extend(store, scope, tip, progress, named, hold));
  out.documents.push_back(extended.progress);
  out.documents.insert(out.documents.end(), extended.links.begin(), extended.links.end());
  out.head = extended.head;
  return out;
}

}  // namespace morvelin_core::durability
