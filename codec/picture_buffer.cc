#include "codec/picture_buffer.h"

#include "common/logger.h"
#include <rockchip/rk_mpi.h>

namespace brannik {

using velkor::Logger;
using velkor::LogMessage;

namespace {

int Align16(int value) { return (value + 15) & ~15; }

}  // namespace

PictureBuffer::~PictureBuffer() { Release(); }

void PictureBuffer::Release() {
  if (buffer_ != nullptr) mpp_buffer_put(static_cast<MppBuffer>(buffer_));
  if (group_ != nullptr) mpp_buffer_group_put(static_cast<MppBufferGroup>(group_));
  buffer_ = nullptr;
  group_ = nullptr;
  addr_ = nullptr;
  fd_ = -1;
  width_ = height_ = hor_stride_ = ver_stride_ = 0;
}

bool PictureBuffer::Allocate(int width, int height) {
  Release();
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) return false;
  MppBufferGroup group = nullptr;
  MPP_RET ret = mpp_buffer_group_get_internal(&group, MPP_BUFFER_TYPE_DRM);
  if (ret != MPP_OK) {
    LogMessage(Logger::kError, "APP") << "mpp_buffer_group_get_internal failed: " << ret << "\n";
    return false;
  }
  group_ = group;
  const int hor_stride = Align16(width);
  const int ver_stride = Align16(height);
  MppBuffer buffer = nullptr;
  ret = mpp_buffer_get(group, &buffer, static_cast<size_t>(hor_stride) * ver_stride * 3 / 2);
  if (ret != MPP_OK || buffer == nullptr) {
    LogMessage(Logger::kError, "APP") << "mpp_buffer_get for a picture failed: " << ret << "\n";
    Release();
    return false;
  }
  buffer_ = buffer;
  addr_ = static_cast<uint8_t*>(mpp_buffer_get_ptr(buffer));
  fd_ = mpp_buffer_get_fd(buffer);
  if (addr_ == nullptr || fd_ < 0) {
    Release();
    return false;
  }
  width_ = width;
  height_ = height;
  hor_stride_ = hor_stride;
  ver_stride_ = ver_stride;
  return true;
}

DecodedFrame PictureBuffer::Frame(uint64_t pts_ms) const {
  DecodedFrame frame;
  frame.width = width_;
  frame.height = height_;
  frame.hor_stride = hor_stride_;
  frame.ver_stride = ver_stride_;
  frame.format = MPP_FMT_YUV420SP;
  frame.fd = fd_;
  frame.virt_addr = addr_;
  frame.pts_ms = pts_ms;
  return frame;
}

}  // namespace brannik
