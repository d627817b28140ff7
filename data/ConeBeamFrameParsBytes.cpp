// The per-frame corrections as bytes for the data file. Layout, all little-endian: the motion
// flags (i32 count, one byte each), then the double lists split angles, detector values, affine
// values and tracking time stamps (i32 count, the values), the split centre (3 doubles), the
// integer lists key frames (i32 count, i32 values), the key frames' iso-matrices and relative
// steps (i32 count, 16 doubles each, column-major), the reference zone and the motion-free blocks.
#include "data/ConeBeamFramePars.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace Kestrion::CT
{
	static_assert(std::endian::native == std::endian::little, "the corrections are written in host byte order");

	namespace
	{
		class ByteWriter
		{
		public:
			template <class T>
			void pod(const T& v)
			{
				m_out.append(reinterpret_cast<const char*>(&v), sizeof(T));
			}
			template <class List>
			void list(const List& values)
			{
				pod(static_cast<std::int32_t>(values.size()));
				for (const auto& v : values)
					item(v);
			}
			std::string& out() { return m_out; }

		private:
			void item(bool v) { pod(static_cast<std::uint8_t>(v)); }
			void item(double v) { pod(v); }
			void item(int v) { pod(static_cast<std::int32_t>(v)); }
			void item(const Eigen::Matrix4d& m) { m_out.append(reinterpret_cast<const char*>(m.data()), sizeof(double) * 16); }
			std::string m_out;
		};

		/// Every read is checked against what remains; a count is trusted only as far as the
		/// remaining bytes can hold its items.
		class ByteReader
		{
		public:
			explicit ByteReader(std::string_view data)
				: m_data(data)
			{
			}
			template <class T>
			bool pod(T& v)
			{
				if (m_data.size() - m_pos < sizeof(T))
					return false;
				std::memcpy(static_cast<void*>(&v), m_data.data() + m_pos, sizeof(T));
				m_pos += sizeof(T);
				return true;
			}
			template <class List>
			bool list(List& values, size_t itemBytes)
			{
				std::int32_t n = 0;
				if (!pod(n) || n < 0 || static_cast<size_t>(n) > (m_data.size() - m_pos) / itemBytes)
					return false;
				values.resize(static_cast<size_t>(n));
				for (size_t k = 0; k < values.size(); ++k)
					if (!item(values, k))
						return false;
				return true;
			}
			bool atEnd() const { return m_pos == m_data.size(); }

		private:
			bool item(std::vector<bool>& values, size_t k)
			{
				std::uint8_t b = 0;
				if (!pod(b) || b > 1)
					return false;
				values[k] = b == 1;
				return true;
			}
			bool item(std::vector<double>& values, size_t k) { return pod(values[k]); }
			bool item(std::vector<int>& values, size_t k)
			{
				std::int32_t v = 0;
				const bool ok = pod(v);
				values[k] = v;
				return ok;
			}
			bool item(ConeBeamFramePars::MatrixList& values, size_t k) { return pod(values[k]); }

			std::string_view m_data;
			size_t m_pos = 0;
		};
	}

	std::string ConeBeamFramePars::toBytes() const
	{
		ByteWriter w;
		w.list(m_motionTags);
		w.list(m_splitAngles);
		w.list(m_detPars);
		w.list(m_affinePars);
		w.list(m_trackingTimestamps);
		w.pod(m_splitCenter);
		w.list(m_isoFrames);
		w.list(m_isoMatrices);
		w.list(m_isoSteps);
		w.list(m_isoReferenceZone);
		w.list(m_isoBlocks);
		return std::move(w.out());
	}

	bool ConeBeamFramePars::fromBytes(std::string_view bytes)
	{
		ByteReader r(bytes);
		ConeBeamFramePars read;
		constexpr size_t kMatrixBytes = sizeof(double) * 16;
		const bool complete = r.list(read.m_motionTags, 1) && r.list(read.m_splitAngles, sizeof(double)) && r.list(read.m_detPars, sizeof(double)) &&
			r.list(read.m_affinePars, sizeof(double)) && r.list(read.m_trackingTimestamps, sizeof(double)) && r.pod(read.m_splitCenter) &&
			r.list(read.m_isoFrames, 4) && r.list(read.m_isoMatrices, kMatrixBytes) && r.list(read.m_isoSteps, kMatrixBytes) &&
			r.list(read.m_isoReferenceZone, 4) && r.list(read.m_isoBlocks, 4) && r.atEnd();
		// Detector and affine values come in sixes per frame, and every key frame has its
		// iso-matrix: the record indexes them so.
		const bool consistent = read.m_detPars.size() % 6 == 0 && read.m_affinePars.size() % 6 == 0 && read.m_isoMatrices.size() >= read.m_isoFrames.size();
		if (!complete || !consistent)
			return false;
		read.m_trackingStart = std::move(m_trackingStart);
		read.m_tracking = std::move(m_tracking);
		*this = std::move(read);
		return true;
	}

	bool ConeBeamFramePars::isEmpty() const { return toBytes() == ConeBeamFramePars().toBytes(); }
}
