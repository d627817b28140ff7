#include "io/NrrdImageIoAlgorithm.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/ProjectiveGeometry.h"

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT.NrrdImageIoAlgorithm";
		constexpr std::uint64_t kFrameBytes = std::uint64_t(NrrdImageIoAlgorithm::kWidth) * NrrdImageIoAlgorithm::kHeight * sizeof(float);
		constexpr std::uint64_t kRecordBytes = 12 * sizeof(double);
		static_assert(std::endian::native == std::endian::little, "the stack files are little-endian");

		void warn(std::string message) { Log::logLazy(Log::Warning, kCategory, [&] { return std::move(message); }); }

		/// The stack's fixed intensity window: border rows and faint values cleared, the rest scaled.
		void threshold(TypedImage<float>& frame)
		{
			for (int y = 0; y < NrrdImageIoAlgorithm::kHeight; ++y)
				for (int x = 0; x < NrrdImageIoAlgorithm::kWidth; ++x)
				{
					float& v = frame[std::int64_t(y) * NrrdImageIoAlgorithm::kWidth + x];
					if (y < 6 || y >= NrrdImageIoAlgorithm::kHeight - 6 || v < 0.13f)
						v = 0.0f;
					else
						v *= 0.05f;
				}
		}
	}

	NrrdImageIoAlgorithm::NrrdImageIoAlgorithm(std::unique_ptr<SharedImageSet> output, int ioMode)
		: m_output(std::move(output))
		, m_ioMode(ioMode)
	{
	}

	NrrdImageIoAlgorithm::~NrrdImageIoAlgorithm() = default;

	bool NrrdImageIoAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 0)
			return false;
		if (out)
			*out = new NrrdImageIoAlgorithm(nullptr, 0);
		return true;
	}

	void NrrdImageIoAlgorithm::compute()
	{
		m_status = Error;
		if (m_ioMode != 0 || location().empty())
			return;
		std::ifstream in(location(), std::ios::binary);
		if (!in.is_open())
			return;
		std::error_code ec;
		const std::uint64_t size = std::filesystem::file_size(location(), ec);
		const std::uint64_t data = ec || size < kImageHeader ? 0 : size - kImageHeader;
		const int frames = int(std::min<std::uint64_t>(data / kFrameBytes, kMaxFrames));
		if (frames < kMaxFrames && data % kFrameBytes != 0)
			warn("Dropped the partial last frame of " + location() + ": " + std::to_string(data % kFrameBytes) + " bytes after " + std::to_string(frames) + " whole frames.");

		m_output = Utils::makeConeBeamData();
		in.seekg(std::streamoff(kImageHeader));
		for (int k = 0; k < frames; ++k)
		{
			auto frame = std::make_unique<TypedImage<float>>(kWidth, kHeight);
			if (!in.read(reinterpret_cast<char*>(frame->data()), std::streamsize(kFrameBytes)))
			{
				warn("Could not read frame " + std::to_string(k) + " of " + location() + ".");
				m_output.reset();
				return;
			}
			threshold(*frame);
			m_output->add(std::move(frame));
		}

		ConeBeamMetadata& metadata = *ConeBeamMetadata::get(*m_output);
		const std::filesystem::path file = std::filesystem::absolute(location(), ec);
		const std::string name = file.filename().string();
		if (name.rfind("images_", 0) == 0)
			readMatrices((file.parent_path() / ("matrices" + name.substr(6))).string(), frames);

		ConeBeamGeometry& geometry = metadata.geometry();
		// Square 1 mm pixels: the detector is as high as it has rows.
		geometry.detSizeX = kWidth;
		geometry.detSizeY = kHeight;
		geometry.reconSize = 250;
		metadata.p_globalScaling.setValue(0.4);
		m_output->properties().setParam("filename", file.string());
		m_output->properties().setParam("name", name.substr(0, name.find('.')));
		m_status = Success;
	}

	bool NrrdImageIoAlgorithm::readMatrices(const std::string& path, int frames)
	{
		std::ifstream in(path, std::ios::binary);
		if (!in.is_open())
			return false;
		std::error_code ec;
		const std::uint64_t size = std::filesystem::file_size(path, ec);
		const std::uint64_t records = ec || size < kMatrixHeader ? 0 : std::min<std::uint64_t>((size - kMatrixHeader) / kRecordBytes, kMaxFrames);
		if (records < std::uint64_t(frames))
		{
			warn("The camera file " + path + " holds " + std::to_string(records) + " records for " + std::to_string(frames) + " frames; the set gets no cameras.");
			return false;
		}
		ConeBeamGeometry::MatrixList projections, models;
		in.seekg(std::streamoff(kMatrixHeader));
		for (std::uint64_t k = 0; k < records; ++k)
		{
			double values[12];
			if (!in.read(reinterpret_cast<char*>(values), sizeof(values)))
				return warn("Could not read camera " + std::to_string(k) + " of " + path + "."), false;
			Eigen::Matrix<double, 3, 4> P;
			for (int i = 0; i < 12; ++i)
				P(i / 4, i % 4) = values[i];
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			Eigen::Matrix4d projection, modelview;
			if (!P.allFinite() || !ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true))
				return warn("Camera " + std::to_string(k) + " of " + path + " is no projection; the set gets no cameras."), false;
			ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, kWidth, kHeight, 10.0, 10000.0, projection, modelview, false);
			projections.push_back(projection);
			models.push_back(modelview);
		}
		ConeBeamGeometry& geometry = ConeBeamMetadata::get(*m_output)->geometry();
		geometry.projectionMatrices.insert(geometry.projectionMatrices.end(), projections.begin(), projections.end());
		geometry.modelMatrices.insert(geometry.modelMatrices.end(), models.begin(), models.end());
		return true;
	}

	OwningDataList NrrdImageIoAlgorithm::takeOutput()
	{
		OwningDataList list;
		if (m_output)
			list.add(std::move(m_output));
		return list;
	}
}
