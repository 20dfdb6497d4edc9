#include "capture/mp4_encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include "capture/halving.h"

namespace pm {

namespace {

// FFmpeg's text for an error code (what av_err2str gives in C).
std::string av_error_text(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> buf{};
  if (av_strerror(code, buf.data(), buf.size()) < 0) return "error " + std::to_string(code);
  return std::string(buf.data());
}

// 100-nanosecond units: the timestamps of the frames are kept exactly as given.
constexpr AVRational kTimeBase{1, 10'000'000};

// A fragment per keyframe interval, each written whole behind an empty index at the start, so
// a file cut short still plays up to its last complete fragment.
constexpr const char* kFragmented = "frag_keyframe+empty_moov+default_base_moof";
constexpr int kIoBufferBytes = 64 * 1024;

class FfmpegMp4Encoder final : public Mp4Encoder {
 public:
  explicit FfmpegMp4Encoder(const Mp4Profile& profile) : profile_(profile) {}
  ~FfmpegMp4Encoder() override {
    finish();
    release();
  }
  FfmpegMp4Encoder(const FfmpegMp4Encoder&) = delete;
  FfmpegMp4Encoder& operator=(const FfmpegMp4Encoder&) = delete;

  // Empty text on success, else the error of the step that failed.
  std::string setup(const std::filesystem::path& path, const std::string& comment);
  bool add_frame(const std::uint8_t* bgra_bottom_up, std::int64_t timestamp_100ns) override;
  bool add_picture(const RgbaImage& picture, std::int64_t timestamp_100ns) override;
  bool stage_pixels(const os::PixelView& view) override;
  bool add_staged(std::int64_t timestamp_100ns) override;
  std::uint32_t part_alignment(std::uint32_t width, std::uint32_t height) const override;
  bool stage_part(const os::PixelView& part, std::uint32_t x, std::uint32_t y) override;
  bool stage_kept() override;
  void set_end(std::int64_t timestamp_100ns) override { end_pts_ = timestamp_100ns; }
  std::optional<std::string> write_error() const override { return write_error_; }
  bool finish() override;
  // Whether `setup` created the file (and so may remove it again).
  bool created_file() const { return created_; }

 private:
  // The muxer's output: written to the agent's own descriptor, so the file is created
  // owner-only and every failed write is seen.
  static int write_out(void* opaque, std::uint8_t* data, int size);
  // Records a failed write seen by the muxer. False when the file has failed.
  bool file_ok();
  // Shrinks and centres packed pixels (BGRX or RGBA) into `frame_`. False when the size is
  // unusable or the scaler fails.
  bool fill(const std::uint8_t* pixels, std::size_t stride, std::uint32_t width,
            std::uint32_t height, bool bgrx);
  // Converts packed pixels into colour planes. False when the sizes are unusable.
  static bool to_planes(const os::PixelView& view, std::uint8_t* y, int y_stride, std::uint8_t* u,
                        int u_stride, std::uint8_t* v, int v_stride);
  // Makes `frame_` writable for a picture of w x h centred in it (black bars around it) and
  // points `frame_y_`, `frame_u_` and `frame_v_` at the picture's place. False when the
  // encoder still holds the frame and no copy can be made.
  bool prepare_frame(std::uint32_t w, std::uint32_t h);
  // Scales the kept planes of src_w x src_h to w x h at the picture's place in `frame_`.
  bool scale_planes(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t w, std::uint32_t h);
  // Hands the filled picture to the encoder. False when it refused it.
  bool send(std::int64_t timestamp_100ns);
  // Moves every packet the encoder has ready into the file, each one when the next arrives,
  // as only then is its duration known. False on a write error.
  bool drain();
  // Writes the held packet, lasting `duration` (kTimeBase units). False on a write error.
  bool write_held(std::int64_t duration);
  void release();

  Mp4Profile profile_;
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVStream* stream_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::vector<std::uint8_t> halved_;       // the picture halved before conversion, when it is large
  std::vector<std::uint8_t> part_halved_;  // a part of the next picture, halved
  // The picture last taken whole by `fill` in the encoder's colour planes (Y, then U, then V,
  // rows packed) before scaling; the kept picture that parts are laid over when `kept_times_`
  // > 0. Its size and layout as captured, and how often it was halved.
  std::vector<std::uint8_t> planes_;
  std::uint32_t kept_width_ = 0;
  std::uint32_t kept_height_ = 0;
  std::uint32_t kept_times_ = 0;
  bool kept_bgrx_ = true;
  bool has_kept_ = false;
  bool frame_holds_kept_ = false;  // `frame_` holds the kept picture scaled, parts and all
  AVFrame* frame_ = nullptr;
  std::uint8_t* frame_y_ = nullptr;  // the picture's place in `frame_`, set by `prepare_frame`
  std::uint8_t* frame_u_ = nullptr;
  std::uint8_t* frame_v_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVPacket* held_ = nullptr;  // the last packet out of the encoder, not yet in the file
  bool holding_ = false;
  std::int64_t frame_duration_ = 0;  // in kTimeBase units
  std::int64_t end_pts_ = 0;         // `set_end`; 0: none
  std::int64_t last_pts_ = std::numeric_limits<std::int64_t>::min();
  // The fitted size whose black bars `frame_` holds (0 x 0: none drawn).
  std::uint32_t bars_w_ = 0;
  std::uint32_t bars_h_ = 0;
  bool staged_ = false;  // `frame_` holds a picture from `stage_pixels` not yet encoded
  bool header_written_ = false;
  bool finished_ = false;
  int fd_ = -1;
  bool created_ = false;
  int write_errno_ = 0;  // errno of the first failed write
  std::optional<std::string> write_error_;
};

int FfmpegMp4Encoder::write_out(void* opaque, std::uint8_t* data, int size) {
  auto* self = static_cast<FfmpegMp4Encoder*>(opaque);
  std::size_t left = size > 0 ? static_cast<std::size_t>(size) : 0;
  while (left > 0) {
    const ssize_t put = ::write(self->fd_, data, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (self->write_errno_ == 0) self->write_errno_ = errno;
      return AVERROR(self->write_errno_);
    }
    data += put;
    left -= static_cast<std::size_t>(put);
  }
  return size;
}

bool FfmpegMp4Encoder::file_ok() {
  if (!write_error_ &&
      (write_errno_ != 0 || (fmt_ != nullptr && fmt_->pb != nullptr && fmt_->pb->error < 0))) {
    write_error_ = av_error_text(write_errno_ != 0 ? AVERROR(write_errno_) : fmt_->pb->error);
  }
  return !write_error_;
}

std::string FfmpegMp4Encoder::setup(const std::filesystem::path& path, const std::string& comment) {
  const int width = static_cast<int>(profile_.width);
  const int height = static_cast<int>(profile_.height);
  const int fps = static_cast<int>(std::clamp<std::uint32_t>(profile_.fps, 1, 1000));
  frame_duration_ = profile_.frame_interval_ms * 10'000;

  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return "the H.264 encoder libx264 is not available";

  int rc = avformat_alloc_output_context2(&fmt_, nullptr, "mp4", nullptr);
  if (rc < 0 || fmt_ == nullptr) return av_error_text(rc);

  codec_ = avcodec_alloc_context3(codec);
  if (codec_ == nullptr) return av_error_text(AVERROR(ENOMEM));
  codec_->width = width;
  codec_->height = height;
  codec_->pix_fmt = AV_PIX_FMT_YUV420P;
  codec_->time_base = kTimeBase;
  codec_->framerate = AVRational{fps, 1};
  codec_->sample_aspect_ratio = AVRational{1, 1};
  codec_->bit_rate = profile_.bit_rate;
  // Keyframes every two seconds: a file is always finished cleanly, and a short GOP keeps any
  // part of it decodable on its own.
  codec_->gop_size = 2 * fps;
  codec_->keyint_min = fps;
  codec_->max_b_frames = 0;
  // A background agent: one thread, no look-ahead. "superfast" (the diamond search, one
  // sub-pixel pass, CABAC and the deblocking filter kept) keeps text readable at these bit
  // rates for about four fifths of what "veryfast" costs on a screen; "ultrafast" drops CABAC
  // and the filter, and the picture with them.
  codec_->thread_count = 1;
  av_opt_set(codec_->priv_data, "preset", "superfast", 0);
  av_opt_set(codec_->priv_data, "tune", "zerolatency", 0);
  if ((fmt_->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
    codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  rc = avcodec_open2(codec_, codec, nullptr);
  if (rc < 0) return av_error_text(rc);

  stream_ = avformat_new_stream(fmt_, nullptr);
  if (stream_ == nullptr) return av_error_text(AVERROR(ENOMEM));
  stream_->time_base = kTimeBase;
  stream_->avg_frame_rate = AVRational{fps, 1};
  stream_->sample_aspect_ratio = AVRational{1, 1};
  rc = avcodec_parameters_from_context(stream_->codecpar, codec_);
  if (rc < 0) return av_error_text(rc);

  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return av_error_text(AVERROR(errno));
  created_ = true;
  auto* io_buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (io_buffer == nullptr) return av_error_text(AVERROR(ENOMEM));
  // No seek function: the muxer writes front to back, as to a stream.
  fmt_->pb = avio_alloc_context(io_buffer, kIoBufferBytes, 1, this, nullptr, &write_out, nullptr);
  if (fmt_->pb == nullptr) {
    av_free(io_buffer);
    return av_error_text(AVERROR(ENOMEM));
  }
  fmt_->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (!comment.empty()) av_dict_set(&fmt_->metadata, "comment", comment.c_str(), 0);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", kFragmented, 0);
  rc = avformat_write_header(fmt_, &options);
  av_dict_free(&options);
  if (rc < 0) return av_error_text(rc);
  header_written_ = true;
  avio_flush(fmt_->pb);
  if (!file_ok()) return *write_error_;

  sws_ = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                        SWS_POINT, nullptr, nullptr, nullptr);
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  held_ = av_packet_alloc();
  if (sws_ == nullptr || frame_ == nullptr || packet_ == nullptr || held_ == nullptr) {
    return av_error_text(AVERROR(ENOMEM));
  }
  frame_->format = AV_PIX_FMT_YUV420P;
  frame_->width = width;
  frame_->height = height;
  rc = av_frame_get_buffer(frame_, 0);
  if (rc < 0) return av_error_text(rc);
  return {};
}

bool FfmpegMp4Encoder::add_frame(const std::uint8_t* bgra_bottom_up, std::int64_t timestamp_100ns) {
  staged_ = false;
  frame_holds_kept_ = false;
  bars_w_ = bars_h_ = 0;  // the whole frame is rewritten
  if (finished_ || bgra_bottom_up == nullptr || timestamp_100ns <= last_pts_) return false;
  if (av_frame_make_writable(frame_) < 0) return false;
  // The picture's top row is the buffer's last row: start there and walk backwards.
  const int stride = static_cast<int>(profile_.width) * 4;
  const std::uint8_t* top =
      bgra_bottom_up + static_cast<std::ptrdiff_t>(profile_.height - 1) * stride;
  const std::array<const std::uint8_t*, 1> src{top};
  const std::array<int, 1> src_stride{-stride};
  sws_scale(sws_, src.data(), src_stride.data(), 0, static_cast<int>(profile_.height), frame_->data,
            frame_->linesize);
  return send(timestamp_100ns);
}

bool FfmpegMp4Encoder::add_picture(const RgbaImage& picture, std::int64_t timestamp_100ns) {
  staged_ = false;
  if (finished_ || timestamp_100ns <= last_pts_ ||
      picture.pixels.size() < std::size_t{picture.width} * picture.height * 4) {
    return false;
  }
  if (!fill(picture.pixels.data(), std::size_t{picture.width} * 4, picture.width, picture.height,
            false)) {
    return false;
  }
  return send(timestamp_100ns);
}

bool FfmpegMp4Encoder::stage_pixels(const os::PixelView& view) {
  staged_ = false;
  if (finished_ || view.data == nullptr || view.stride < std::size_t{view.width} * 4) return false;
  staged_ = fill(view.data, view.stride, view.width, view.height, view.bgrx);
  return staged_;
}

bool FfmpegMp4Encoder::add_staged(std::int64_t timestamp_100ns) {
  const bool staged = staged_;
  staged_ = false;
  if (!staged || finished_ || timestamp_100ns <= last_pts_) return false;
  return send(timestamp_100ns);
}

bool FfmpegMp4Encoder::fill(const std::uint8_t* pixels, std::size_t stride, std::uint32_t width,
                            std::uint32_t height, bool bgrx) {
  if (width == 0 || height == 0 || width > 16384 || height > 16384 ||
      stride > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  fit_within(width, height, profile_.width, profile_.height, w, h);
  // Large shrinks (a 1920 x 1080 screen into 854 x 480) start with cheap 2 x 2 means.
  const std::uint32_t times = halvings(width, height, w, h);
  const os::PixelView view =
      halve(os::PixelView{pixels, stride, width, height, bgrx}, times, halved_);
  has_kept_ = true;
  kept_width_ = width;
  kept_height_ = height;
  kept_times_ = view.data == halved_.data() ? times : 0;
  kept_bgrx_ = bgrx;
  frame_holds_kept_ = false;
  if (!prepare_frame(w, h)) return false;
  if (kept_times_ == 0 && w == view.width && h == view.height) {
    // Nothing to shrink: converted straight into the frame.
    frame_holds_kept_ = to_planes(view, frame_y_, frame_->linesize[0], frame_u_,
                                  frame_->linesize[1], frame_v_, frame_->linesize[2]);
    return frame_holds_kept_;
  }
  const int src_w = static_cast<int>(view.width);
  const int chroma_w = (src_w + 1) / 2;
  const std::size_t luma = std::size_t{view.width} * view.height;
  const std::size_t chroma = static_cast<std::size_t>(chroma_w) * ((view.height + 1) / 2);
  planes_.resize(luma + 2 * chroma);
  if (!to_planes(view, planes_.data(), src_w, planes_.data() + luma, chroma_w,
                 planes_.data() + luma + chroma, chroma_w)) {
    has_kept_ = false;
    return false;
  }
  frame_holds_kept_ = scale_planes(view.width, view.height, w, h);
  return frame_holds_kept_;
}

std::uint32_t FfmpegMp4Encoder::part_alignment(std::uint32_t width, std::uint32_t height) const {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  fit_within(width, height, profile_.width, profile_.height, w, h);
  const std::uint32_t times = halvings(width, height, w, h);
  // Whole 2 x 2 blocks of the halved picture, as its colour planes keep them.
  return times == 0 ? 0 : std::uint32_t{2} << times;
}

bool FfmpegMp4Encoder::stage_part(const os::PixelView& part, std::uint32_t x, std::uint32_t y) {
  if (finished_ || !has_kept_ || kept_times_ == 0 || part.data == nullptr ||
      part.bgrx != kept_bgrx_ || part.stride < std::size_t{part.width} * 4 || x > kept_width_ ||
      y > kept_height_ || part.width > kept_width_ - x || part.height > kept_height_ - y) {
    return false;
  }
  const std::uint32_t block = std::uint32_t{2} << kept_times_;
  if (x % block != 0 || y % block != 0 ||
      (part.width % block != 0 && x + part.width != kept_width_) ||
      (part.height % block != 0 && y + part.height != kept_height_)) {
    return false;
  }
  // Each halved pixel comes from its own block alone, and each colour sample from its own
  // 2 x 2 halved pixels, so the part converted on its own is the same as that area of the
  // whole picture converted.
  const std::uint32_t cols = part.width >> kept_times_;
  const std::uint32_t rows = part.height >> kept_times_;
  frame_holds_kept_ = false;
  if (cols == 0 || rows == 0) return true;  // only pixels the halving drops
  const os::PixelView halved = halve(part, kept_times_, part_halved_);
  const std::size_t kept_w = kept_width_ >> kept_times_;
  const std::size_t kept_h = kept_height_ >> kept_times_;
  const std::size_t chroma_w = (kept_w + 1) / 2;
  const std::size_t hx = x >> kept_times_;
  const std::size_t hy = y >> kept_times_;
  std::uint8_t* const luma = planes_.data();
  std::uint8_t* const u = luma + kept_w * kept_h;
  std::uint8_t* const v = u + chroma_w * ((kept_h + 1) / 2);
  const std::size_t chroma_at = (hy / 2) * chroma_w + hx / 2;
  const int luma_stride = static_cast<int>(kept_w);
  const int chroma_stride = static_cast<int>(chroma_w);
  return to_planes(os::PixelView{halved.data, halved.stride, cols, rows, halved.bgrx},
                   luma + hy * kept_w + hx, luma_stride, u + chroma_at, chroma_stride,
                   v + chroma_at, chroma_stride);
}

bool FfmpegMp4Encoder::stage_kept() {
  staged_ = false;
  if (finished_ || !has_kept_) return false;
  if (!frame_holds_kept_) {
    if (kept_times_ == 0) return false;  // the picture itself was not kept
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    fit_within(kept_width_, kept_height_, profile_.width, profile_.height, w, h);
    frame_holds_kept_ = prepare_frame(w, h) &&
                        scale_planes(kept_width_ >> kept_times_, kept_height_ >> kept_times_, w, h);
  }
  staged_ = frame_holds_kept_;
  return staged_;
}

bool FfmpegMp4Encoder::to_planes(const os::PixelView& view, std::uint8_t* y, int y_stride,
                                 std::uint8_t* u, int u_stride, std::uint8_t* v, int v_stride) {
  if (view.width > static_cast<std::uint32_t>(std::numeric_limits<int>::max() / 4) ||
      view.stride > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  // libyuv's vector code (AVX2 where the processor has it, chosen at run time) converts to
  // the encoder's BT.601 limited-range planes. BGRX is libyuv's "ARGB" in memory, RGBA its
  // "ABGR"; the fourth byte is never read, as the frame has no alpha.
  const auto convert = view.bgrx ? libyuv::ARGBToI420 : libyuv::ABGRToI420;
  return convert(view.data, static_cast<int>(view.stride), y, y_stride, u, u_stride, v, v_stride,
                 static_cast<int>(view.width), static_cast<int>(view.height)) == 0;
}

bool FfmpegMp4Encoder::prepare_frame(std::uint32_t w, std::uint32_t h) {
  if (av_frame_make_writable(frame_) < 0) return false;
  const bool bars = w < profile_.width || h < profile_.height;
  if (bars && (w != bars_w_ || h != bars_h_)) {
    // Black bars: limited-range black in every plane. Only the picture's own area is rewritten
    // afterwards, so the bars stay from frame to frame while the size holds.
    const int ch = (frame_->height + 1) / 2;
    for (int y = 0; y < frame_->height; ++y)
      std::memset(frame_->data[0] + y * frame_->linesize[0], 16,
                  static_cast<std::size_t>(frame_->width));
    for (int y = 0; y < ch; ++y) {
      std::memset(frame_->data[1] + y * frame_->linesize[1], 128,
                  static_cast<std::size_t>((frame_->width + 1) / 2));
      std::memset(frame_->data[2] + y * frame_->linesize[2], 128,
                  static_cast<std::size_t>((frame_->width + 1) / 2));
    }
  }
  bars_w_ = bars ? w : 0;
  bars_h_ = bars ? h : 0;
  const int x0 = static_cast<int>((profile_.width - w) / 2);
  const int y0 = static_cast<int>((profile_.height - h) / 2);
  frame_y_ = frame_->data[0] + y0 * frame_->linesize[0] + x0;
  frame_u_ = frame_->data[1] + (y0 / 2) * frame_->linesize[1] + x0 / 2;
  frame_v_ = frame_->data[2] + (y0 / 2) * frame_->linesize[2] + x0 / 2;
  return true;
}

bool FfmpegMp4Encoder::scale_planes(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t w,
                                    std::uint32_t h) {
  const int width = static_cast<int>(src_w);
  const int chroma_w = (width + 1) / 2;
  const std::size_t luma = std::size_t{src_w} * src_h;
  const std::size_t chroma = static_cast<std::size_t>(chroma_w) * ((src_h + 1) / 2);
  if (planes_.size() < luma + 2 * chroma) return false;
  const std::uint8_t* y = planes_.data();
  // Scaling the planes moves a third of the bytes that scaling the packed pixels would. A box
  // filter for shrinks beyond a half (each output pixel the mean of its area, so text stays
  // readable), bilinear below that.
  return libyuv::I420Scale(y, width, y + luma, chroma_w, y + luma + chroma, chroma_w, width,
                           static_cast<int>(src_h), frame_y_, frame_->linesize[0], frame_u_,
                           frame_->linesize[1], frame_v_, frame_->linesize[2], static_cast<int>(w),
                           static_cast<int>(h), libyuv::kFilterBox) == 0;
}

bool FfmpegMp4Encoder::send(std::int64_t timestamp_100ns) {
  if (!file_ok()) return false;
  frame_->pts = timestamp_100ns;
  if (avcodec_send_frame(codec_, frame_) < 0) return false;
  last_pts_ = timestamp_100ns;
  return drain();
}

bool FfmpegMp4Encoder::drain() {
  for (;;) {
    const int rc = avcodec_receive_packet(codec_, packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) return false;
    // The frame before lasts until this one: a frame that came late, or that could not be
    // taken, shows as the one before held longer, and the file keeps the time it covers.
    // (Without a duration the muxer could not tell how long the last frame lasts, and the
    // file would come out one frame short.)
    if (holding_ && !write_held(packet_->pts - held_->pts)) {
      av_packet_unref(packet_);
      return false;
    }
    av_packet_move_ref(held_, packet_);
    holding_ = true;
  }
}

bool FfmpegMp4Encoder::write_held(std::int64_t duration) {
  holding_ = false;
  held_->duration = duration > 0 ? duration : frame_duration_;
  held_->stream_index = stream_->index;
  av_packet_rescale_ts(held_, codec_->time_base, stream_->time_base);
  const bool keyframe = (held_->flags & AV_PKT_FLAG_KEY) != 0;
  // Takes the packet's data whether or not it succeeds.
  if (av_interleaved_write_frame(fmt_, held_) < 0) {
    file_ok();
    return false;
  }
  // A keyframe closes the fragment before it: out of the buffer and into the file now, so a
  // crash loses at most the fragment being gathered.
  if (keyframe) avio_flush(fmt_->pb);
  return file_ok();
}

bool FfmpegMp4Encoder::finish() {
  if (finished_) return true;
  finished_ = true;
  if (!header_written_) return false;
  bool ok = avcodec_send_frame(codec_, nullptr) >= 0;
  ok = drain() && ok;
  if (holding_) ok = write_held(end_pts_ > held_->pts ? end_pts_ - held_->pts : 0) && ok;
  ok = av_write_trailer(fmt_) >= 0 && ok;
  avio_flush(fmt_->pb);
  ok = file_ok() && ok;
  // On disk before the caller renames it into the finished recording.
  if (::fsync(fd_) != 0 && write_errno_ == 0) write_errno_ = errno;
  return file_ok() && ok;
}

void FfmpegMp4Encoder::release() {
  if (fmt_ != nullptr && fmt_->pb != nullptr) {
    av_freep(&fmt_->pb->buffer);
    avio_context_free(&fmt_->pb);
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  avformat_free_context(fmt_);
  fmt_ = nullptr;
  avcodec_free_context(&codec_);
  sws_freeContext(sws_);
  sws_ = nullptr;
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  av_packet_free(&held_);
}

}  // namespace

std::optional<Mp4Facts> read_mp4_facts(const std::filesystem::path& file) {
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, file.c_str(), nullptr, nullptr) < 0) return std::nullopt;
  std::optional<Mp4Facts> facts;
  if (avformat_find_stream_info(input, nullptr) >= 0 && input->nb_streams > 0 &&
      input->streams[0]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
      input->duration != AV_NOPTS_VALUE && input->duration > 0) {
    facts = Mp4Facts{};
    facts->duration_ms = input->duration / (AV_TIME_BASE / 1000);
    if (const AVDictionaryEntry* tag = av_dict_get(input->metadata, "comment", nullptr, 0)) {
      facts->comment = tag->value;
    }
  }
  avformat_close_input(&input);
  return facts;
}

void fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_w, std::uint32_t max_h,
                std::uint32_t& out_w, std::uint32_t& out_h) {
  out_w = width;
  out_h = height;
  if (width == 0 || height == 0 || (width <= max_w && height <= max_h)) return;
  const double ratio =
      std::min(static_cast<double>(max_w) / width, static_cast<double>(max_h) / height);
  const auto side = [ratio](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * ratio)));
  };
  out_w = std::min(side(width), max_w);
  out_h = std::min(side(height), max_h);
}

Mp4Profile mp4_profile(const std::string& quality, std::uint32_t fps) {
  Mp4Profile p;
  if (quality == "720") {
    p.width = 1280;
    p.height = 720;
    p.bit_rate = 500'000;
  }
  p.fps = std::clamp<std::uint32_t>(fps, 1, kMaxRecordingFps);
  p.frame_interval_ms = 1000 / p.fps;
  return p;
}

std::variant<std::unique_ptr<Mp4Encoder>, std::string> Mp4Encoder::open(
    const std::filesystem::path& path, const Mp4Profile& profile, const std::string& comment) {
  if (profile.width == 0 || profile.height == 0 || profile.width > 8192 || profile.height > 8192 ||
      profile.frame_interval_ms <= 0) {
    return std::string("unsupported picture size or frame rate");
  }
  // The agent keeps no log: the libraries' chatter (x264's statistics) goes nowhere.
  av_log_set_level(AV_LOG_QUIET);
  auto encoder = std::make_unique<FfmpegMp4Encoder>(profile);
  std::string error = encoder->setup(path, comment);
  if (!error.empty()) {
    const bool created = encoder->created_file();
    encoder.reset();
    if (created) ::unlink(path.c_str());
    return error;
  }
  return std::unique_ptr<Mp4Encoder>(std::move(encoder));
}

}  // namespace pm
