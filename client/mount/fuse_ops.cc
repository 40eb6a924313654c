// The C entry points that libfuse calls, each handing its request to the
// RemoteFs that is the session's user data.
#include <errno.h>
#include <sys/statvfs.h>

#include "client/mount/filesystem.h"

namespace peekfs::mount {
namespace {

RemoteFs& fsOf(fuse_req_t req) {
  return *static_cast<RemoteFs*>(fuse_req_userdata(req));
}

}  // namespace

// The C entry points libfuse calls.
struct Ops {
  static void init(void*, fuse_conn_info* conn) {
    // Every listing carries full metadata, which the kernel takes with the
    // names once a tool looks at the entries of a directory it reads (ls -l,
    // find -ls, du); for a tool that wants only names (find, ls) it would
    // hold a node per entry for nothing.
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    if (conn->capable & FUSE_CAP_READDIRPLUS_AUTO) conn->want |= FUSE_CAP_READDIRPLUS_AUTO;
    if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
    if (conn->capable & FUSE_CAP_AUTO_INVAL_DATA) conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
  }
  static void lookup(fuse_req_t r, fuse_ino_t p, const char* n) { fsOf(r).lookup(r, p, n); }
  static void forget(fuse_req_t r, fuse_ino_t ino, uint64_t n) {
    fsOf(r).nodes_.forget(ino, n);
    fuse_reply_none(r);
  }
  static void forgetMulti(fuse_req_t r, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) fsOf(r).nodes_.forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(r);
  }
  static void getattr(fuse_req_t r, fuse_ino_t ino, fuse_file_info*) { fsOf(r).getattr(r, ino); }
  static void readlink(fuse_req_t r, fuse_ino_t ino) { fsOf(r).readlink(r, ino); }
  static void open(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) { fsOf(r).open(r, ino, fi); }
  static void read(fuse_req_t r, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    fsOf(r).read(r, size, off, fi);
  }
  static void release(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) {
    fsOf(r).release(r, ino, fi);
  }
  static void opendir(fuse_req_t r, fuse_ino_t ino, fuse_file_info* fi) {
    fsOf(r).opendir(r, ino, fi);
  }
  static void readdir(fuse_req_t r, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    fsOf(r).readdir(r, size, off, fi, false);
  }
  static void readdirplus(fuse_req_t r, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    fsOf(r).readdir(r, size, off, fi, true);
  }
  static void releasedir(fuse_req_t r, fuse_ino_t, fuse_file_info* fi) {
    fsOf(r).closeDir(reinterpret_cast<RemoteFs::DirHandle*>(fi->fh));
    fuse_reply_err(r, 0);
  }
  static void statfs(fuse_req_t r, fuse_ino_t) {
    // Nothing is known of the remote disk; df shows the mount as empty and full.
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_namemax = 255;
    st.f_flag = ST_RDONLY | ST_NOSUID | ST_NODEV;
    fuse_reply_statfs(r, &st);
  }

  // Everything that would change the tree.
  static void readOnly(fuse_req_t r) { fuse_reply_err(r, EROFS); }
  static void setattr(fuse_req_t r, fuse_ino_t, struct stat*, int, fuse_file_info*) { readOnly(r); }
  static void mknod(fuse_req_t r, fuse_ino_t, const char*, mode_t, dev_t) { readOnly(r); }
  static void mkdir(fuse_req_t r, fuse_ino_t, const char*, mode_t) { readOnly(r); }
  static void unlink(fuse_req_t r, fuse_ino_t, const char*) { readOnly(r); }
  static void symlink(fuse_req_t r, const char*, fuse_ino_t, const char*) { readOnly(r); }
  static void rename(fuse_req_t r, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned int) {
    readOnly(r);
  }
  static void link(fuse_req_t r, fuse_ino_t, fuse_ino_t, const char*) { readOnly(r); }
  static void write(fuse_req_t r, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) {
    readOnly(r);
  }
  static void create(fuse_req_t r, fuse_ino_t, const char*, mode_t, fuse_file_info*) {
    readOnly(r);
  }
  static void setxattr(fuse_req_t r, fuse_ino_t, const char*, const char*, size_t, int) {
    readOnly(r);
  }
  static void removexattr(fuse_req_t r, fuse_ino_t, const char*) { readOnly(r); }
  static void fallocate(fuse_req_t r, fuse_ino_t, int, off_t, off_t, fuse_file_info*) {
    readOnly(r);
  }
};

const fuse_lowlevel_ops& RemoteFs::operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = Ops::init;
    o.lookup = Ops::lookup;
    o.forget = Ops::forget;
    o.forget_multi = Ops::forgetMulti;
    o.getattr = Ops::getattr;
    o.readlink = Ops::readlink;
    o.open = Ops::open;
    o.read = Ops::read;
    o.release = Ops::release;
    o.opendir = Ops::opendir;
    o.readdir = Ops::readdir;
    o.readdirplus = Ops::readdirplus;
    o.releasedir = Ops::releasedir;
    o.statfs = Ops::statfs;
    o.setattr = Ops::setattr;
    o.mknod = Ops::mknod;
    o.mkdir = Ops::mkdir;
    o.unlink = Ops::unlink;
    o.rmdir = Ops::unlink;
    o.symlink = Ops::symlink;
    o.rename = Ops::rename;
    o.link = Ops::link;
    o.write = Ops::write;
    o.create = Ops::create;
    o.setxattr = Ops::setxattr;
    o.removexattr = Ops::removexattr;
    o.fallocate = Ops::fallocate;
    return o;
  }();
  return ops;
}

}  // namespace peekfs::mount
