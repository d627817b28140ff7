// The raw folder's detector calibration set-up and its geometry side files.
#include "io/ConeBeamReconLoader.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "io/DetectorCalibration.h"
#include "io/ProjectionKestrionFileLoader.h"
#include "io/ProjectionLoader.h"
#include "io/ProjectionPreProcessing.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <locale>
#include <optional>
#include <system_error>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* s_category = "CT.ConeBeamReconLoader";

		void info(std::string message) { Log::logLazy(Log::Info, s_category, [&] { return std::move(message); }); }

		/// The folder that holds the acquisition folder; a trailing separator is no level.
		std::string parentFolder(const std::string& folder)
		{
			std::error_code ec;
			std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(folder), ec).lexically_normal();
			if (!p.has_filename())
				p = p.parent_path();
			return p.parent_path().string();
		}

		/// The records of a side file: groups of `size` numbers separated by any white space, at
		/// most `maxRecords`. Nothing when the file does not open: silently for a file the folder
		/// may hold, with an error saying what stays instead (`missing`) for one the parameter
		/// file names. Nothing with an error when it holds fewer than `required` records or a
		/// value that is not a finite number, so a damaged file never replaces good geometry.
		std::optional<std::vector<double>> readRecords(const std::string& path, int size, int required, int maxRecords, const char* missing = nullptr)
		{
			if (path.empty())
				return std::nullopt;
			// Only a regular file has an end: a FIFO or a device would hold the import forever.
			std::error_code ec;
			const auto type = std::filesystem::status(path, ec).type();
			if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::regular)
			{
				Log::logLazy(Log::Error, s_category, [&] { return "Ignored " + path + ": it is not a regular file"; });
				return std::nullopt;
			}
			std::ifstream in(path);
			if (!in)
			{
				if (missing)
					Log::logLazy(Log::Error, s_category, [&] { return "Could not open " + path + ", named in the parameters: " + missing; });
				return std::nullopt;
			}
			in.imbue(std::locale::classic());
			std::vector<double> values;
			const size_t wanted = static_cast<size_t>(maxRecords) * static_cast<size_t>(size);
			double v = 0.0;
			while (values.size() < wanted && in >> v)
			{
				if (!std::isfinite(v))
					break;
				values.push_back(v);
			}
			const int records = static_cast<int>(values.size() / static_cast<size_t>(size));
			if (records < required)
			{
				Log::logLazy(Log::Error, s_category, [&] {
					return "Ignored " + path + ": it holds " + std::to_string(records) + " complete records of " + std::to_string(size) + " numbers, " +
						std::to_string(required) + " are needed for the loaded frames.";
				});
				return std::nullopt;
			}
			values.resize(static_cast<size_t>(records) * static_cast<size_t>(size));
			return values;
		}

		Eigen::Matrix4d rowMajor4(const double* v)
		{
			Eigen::Matrix4d m;
			for (int k = 0; k < 16; ++k)
				m(k / 4, k % 4) = v[k];
			return m;
		}

		Eigen::Matrix4d columnMajor4(const double* v)
		{
			Eigen::Matrix4d m;
			for (int k = 0; k < 16; ++k)
				m(k % 4, k / 4) = v[k];
			return m;
		}
	}

	std::string ConeBeamReconLoader::confinedPath(const std::string& name, const std::string& base, const std::string& root, const char* what)
	{
		namespace fs = std::filesystem;
		if (name.empty() || base.empty() || root.empty())
			return name;
		std::error_code ec;
		const fs::path limit = fs::absolute(fs::path(root), ec).lexically_normal();
		const fs::path joined = (fs::absolute(fs::path(base), ec) / fs::path(name)).lexically_normal();
		// Symbolic links count where they lead: both sides are compared with every existing link resolved.
		const fs::path realBase = ec ? fs::path() : fs::weakly_canonical(limit, ec);
		const fs::path realJoined = ec ? fs::path() : fs::weakly_canonical(joined, ec);
		bool inside = !ec;
		if (inside)
		{
			auto b = realBase.begin(), j = realJoined.begin();
			for (; b != realBase.end() && !b->empty(); ++b, ++j)
				if (j == realJoined.end() || *b != *j)
				{
					inside = false;
					break;
				}
		}
		if (!inside)
		{
			Log::logLazy(Log::Error, s_category, [&] {
				return std::string(what) + " " + name + " leads outside " + limit.string() + (ec ? " (" + ec.message() + ")" : std::string()) + "; it is not read";
			});
			return {};
		}
		return joined.string();
	}

	std::string ConeBeamReconLoader::sideFilePath(const std::string& path) const
	{
		// A relative name in the parameter file means a file of the acquisition, not one of the
		// process's working directory; a name that leads elsewhere is never opened.
		if (path.empty() || m_folder.empty())
			return path;
		return confinedPath(path, m_folder, m_folder, "The side file");
	}

	int ConeBeamReconLoader::requiredRecords(int frames) const
	{
		// The last loaded frame is acquired frame (frames - 1)(s + 1): a file with one record per
		// acquired frame holds it even when the acquisition does not end on a whole stride.
		return frames <= 0 ? 0 : (frames - 1) * (m_frameSkip + 1) + 1;
	}

	// --- detector calibration

	void ConeBeamReconLoader::lendCalibration()
	{
		if (!m_preProcessing)
			return;
		ProjectionPreProcessing& pre = *m_preProcessing;
		if (m_sourceMode == DataFile)
		{
			if (const auto* fileLoader = dynamic_cast<const ProjectionKestrionFileLoader*>(m_loader.get()))
			{
				pre.setDefectMask(fileLoader->m_mask);
				pre.setOffsetMap(fileLoader->m_offsetMap);
				pre.setGainMaps(fileLoader->m_gainMaps);
			}
		}
		else if (m_calibration)
		{
			pre.setDefectMask(m_calibration->mask());
			pre.setOffsetMap(m_calibration->offsetMap());
			pre.setGainMaps(m_calibration->gainMaps());
			pre.m_waterPreCorrectCoeffs = m_calibration->waterPreCorrectCoeffs();
		}
		if (m_bitDepth != 0)
			pre.m_bitDepth = m_bitDepth;
	}

	void ConeBeamReconLoader::initCalibration()
	{
		if (m_calibrationDone || m_calibration)
			return;
		if (!m_preProcessing && !m_outputs.empty())
			m_preProcessing = std::make_unique<ProjectionPreProcessing>(*m_outputs.front());
		const ImageDescriptor format = m_loader ? m_loader->format() : ImageDescriptor();

		if (m_sourceMode == DataFile)
		{
			if (const auto* fileLoader = dynamic_cast<const ProjectionKestrionFileLoader*>(m_loader.get()))
				info("Using " + std::to_string(fileLoader->m_gainMaps.size()) + " gain maps");
			lendCalibration();
			m_calibrationDone = true;
			return;
		}

		Properties* block = m_parameters ? m_parameters->subProperties("Calibration", false) : nullptr;
		if (!block)
		{
			m_calibrationDone = true;
			return;
		}
		if (!m_folder.empty() && !m_calibrationPath.empty())
		{
			// The calibration of an acquisition lies beside it, in the folder that holds both.
			const std::string confined = confinedPath(m_calibrationPath, m_folder, parentFolder(m_folder), "The calibration folder");
			std::error_code ec;
			const auto path = std::filesystem::path(confined);
			if (confined.empty() || !std::filesystem::exists(path, ec))
			{
				m_calibrationDone = true;
				return;
			}
			m_calibrationPath = path.string();
			block->setParam("path", m_calibrationPath);
		}
		block->setParam("width", format.width);
		block->setParam("height", format.height);

		m_calibration = std::make_unique<DetectorCalibration>();
		m_calibration->configure(block);
		if (!m_calibration->isCalibrated())
		{
			m_calibration.reset();
			m_calibrationDone = true;
			if (m_bitDepth != 0 && m_preProcessing)
				m_preProcessing->m_bitDepth = m_bitDepth;
			return;
		}
		info("Using " + std::to_string(m_calibration->gainMaps().size()) + " gain maps");
		lendCalibration();
		m_calibrationDone = true;
	}

	// --- side files

	void ConeBeamReconLoader::loadMatrices(SharedImageSet* set) const
	{
		if (!set)
			return;
		if (!ConeBeamMetadata::get(*set))
			Utils::makeConeBeamData(*set);
		readIsoMatrices(*set);
		readTimestamps(*set);
		if (!m_matricesPath.empty())
			readProjectionMatrices(*set);
		else
			readGlMatrices(*set);
	}

	void ConeBeamReconLoader::readIsoMatrices(SharedImageSet& set) const
	{
		if (m_isoMatricesPath.empty())
			return;
		const int n = set.size();
		const int stride = m_frameSkip + 1;
		const std::string path = sideFilePath(m_isoMatricesPath);
		const auto values = readRecords(path, 16, requiredRecords(n), n * stride, "the frames get no iso-matrices of their own.");
		if (!values)
			return;
		ConeBeamGeometry& geometry = ConeBeamMetadata::get(set)->geometry();
		geometry.frameIsoMatrices.clear();
		for (int k = 0; k < n; ++k)
			geometry.framePars.setIsoMatrix(k, rowMajor4(values->data() + static_cast<size_t>(k) * stride * 16));
		info("Loaded iso matrices from " + path);
	}

	void ConeBeamReconLoader::readTimestamps(SharedImageSet& set) const
	{
		const int n = set.size();
		const int stride = m_frameSkip + 1;
		if (m_timestampsPath.empty())
		{
			for (int k = 0; k < n; ++k)
				set.setTimestamp(k, static_cast<double>(k) * stride);
			info("Using frame numbers as timestamps");
			return;
		}
		const std::string path = sideFilePath(m_timestampsPath);
		const auto values = readRecords(path, 1, requiredRecords(n), n * stride, "the frames get no timestamps.");
		if (!values)
			return;
		for (int k = 0; k < n; ++k)
			set.setTimestamp(k, (*values)[static_cast<size_t>(k) * stride]);
		info("Loaded timestamps from " + path);
	}

	void ConeBeamReconLoader::readProjectionMatrices(SharedImageSet& set) const
	{
		const int n = set.size();
		const int stride = m_frameSkip + 1;
		const std::string path = sideFilePath(m_matricesPath);
		const auto values = readRecords(path, 12, requiredRecords(n), n * stride, "the frames keep the parametric geometry of the parameter file.");
		if (!values || n == 0)
			return;
		// The matrices refer to the unbinned detector grid.
		// Cropped, halved or turned frames still take their cameras on the detector as read.
		const ImageDescriptor raw = m_preProcessing ? m_preProcessing->rawFrameDescriptor() : ImageDescriptor();
		const ImageDescriptor& frame = raw.isValid() ? raw : set.get(0)->descriptor();
		const int w = static_cast<int>(frame.width * m_binning * frame.spacing.x());
		const int h = static_cast<int>(frame.height * m_binning * frame.spacing.y());
		ConeBeamGeometry::MatrixList projections, models;
		for (int k = 0; k < n; ++k)
		{
			const double* v = values->data() + static_cast<size_t>(k) * stride * 12;
			Eigen::Matrix<double, 3, 4> P;
			for (int e = 0; e < 12; ++e)
				P(e / 4, e % 4) = v[e];
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			if (!ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true))
			{
				Log::logLazy(Log::Error, s_category, [&] { return "Ignored " + path + ": record " + std::to_string(k * stride) + " is not a camera."; });
				return;
			}
			Eigen::Matrix4d projection, modelView;
			ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, w, h, 10.0, 10000.0, projection, modelView, false);
			projections.push_back(projection);
			models.push_back(modelView);
		}
		ConeBeamGeometry& geometry = ConeBeamMetadata::get(set)->geometry();
		geometry.projectionMatrices = std::move(projections);
		geometry.modelMatrices = std::move(models);
		info("Loaded matrices from " + path);
	}

	void ConeBeamReconLoader::readGlMatrices(SharedImageSet& set) const
	{
		ConeBeamMetadata* metadata = ConeBeamMetadata::get(set);
		const std::string folder = !m_calibrationPath.empty() ? m_calibrationPath : metadata->p_folder.value();
		if (folder.empty())
			return;
		const int n = set.size();
		const int stride = m_frameSkip + 1;
		auto read = [&](const char* name, ConeBeamGeometry::MatrixList& target, const char* message) {
			const auto values = readRecords((std::filesystem::path(folder) / name).string(), 16, requiredRecords(n), n * stride);
			if (!values)
				return;
			target.clear();
			for (int k = 0; k < n; ++k)
				target.push_back(columnMajor4(values->data() + static_cast<size_t>(k) * stride * 16));
			info(message);
		};
		read("ModelViewMatrices.txt", metadata->geometry().modelMatrices, "Loaded modelview matrices.");
		read("ProjectionMatrices.txt", metadata->geometry().projectionMatrices, "Loaded projection matrices.");
	}
}
