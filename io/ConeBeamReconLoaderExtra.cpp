#include "io/ConeBeamReconLoaderExtra.h"

#include "data/ConeBeamMetadata.h"
#include "host/core/Log.h"
#include "host/core/Settings.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "io/ProjectionPreProcessing.h"
#include "io/ProjectionRawFileLoaderExtra.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* s_category = "CT.ConeBeamReconLoader.Extra";

		bool turnSelects(const Eigen::Vector2i& turn, int i) { return turn[0] <= i && i < turn[1]; }

		/// The parent directory of the acquisition folder; a trailing separator does not count as a level.
		std::string parentOf(const std::string& folder)
		{
			std::filesystem::path p(folder);
			if (!p.has_filename())
				p = p.parent_path();
			return p.parent_path().string();
		}
	}

	ConeBeamReconLoaderExtra::ConeBeamReconLoaderExtra() = default;
	ConeBeamReconLoaderExtra::~ConeBeamReconLoaderExtra() = default;

	bool ConeBeamReconLoaderExtra::createCompatible(const DataList& data, Algorithm** out)
	{
		if (!data.empty())
			return false;
		if (out)
			*out = new ConeBeamReconLoaderExtra();
		return true;
	}

	std::string ConeBeamReconLoaderExtra::defaultTrajectoryFolder()
	{
		std::string folder;
		if (const Properties* block = Settings::global().subProperties("ConeBeamReconLoaderExtra"))
			block->param("trajectoryFolder", folder);
		return folder;
	}

	void ConeBeamReconLoaderExtra::configure(const Properties* p)
	{
		if (!p)
			return;
		ConeBeamReconLoader::configure(p);
		if (const Properties* calibration = p->subProperties("Calibration"))
		{
			calibration->param("geometryPath", m_geometryPath);
			calibration->param("firstTurn", m_firstTurn);
			calibration->param("secondTurn", m_secondTurn);
		}
	}

	void ConeBeamReconLoaderExtra::configuration(Properties* p) const
	{
		if (!p)
			return;
		ConeBeamReconLoader::configuration(p);
		if (m_geometryPath.empty() && m_firstTurn.isZero() && m_secondTurn.isZero())
			return;
		Properties* calibration = p->subProperties("Calibration", true);
		if (!m_geometryPath.empty())
			calibration->setParam("geometryPath", m_geometryPath);
		if (!m_firstTurn.isZero())
			calibration->setParam("firstTurn", m_firstTurn);
		if (!m_secondTurn.isZero())
			calibration->setParam("secondTurn", m_secondTurn);
	}

	void ConeBeamReconLoaderExtra::createLoader()
	{
		if (m_outputs.empty())
			return;
		auto loader = std::make_unique<ProjectionRawFileLoaderExtra>(*m_outputs.front());
		if (m_resProjX > 0 && m_resProjY > 0)
		{
			bool originalValues = false, downsampling = false;
			int rotate = 0, flip = 0;
			if (m_preProcessing)
				m_preProcessing->options(originalValues, downsampling, rotate, flip);
			// Only the quarter turns exchange width and height; a half turn keeps the frame's shape,
			// and swapping it would load frames of the same byte size with the wrong width.
			if (rotate == 1 || rotate == 2)
				std::swap(m_resProjX, m_resProjY);
			loader->setFormat(ImageDescriptor(PixelType::UShort, m_resProjX, m_resProjY, 1, 1));
		}
		if (!m_firstTurn.isZero() || !m_secondTurn.isZero())
		{
			// The turns select among the frames present: a turn that ends beyond them selects no more,
			// so the flags are bounded by the folder's entries, not by the declared end.
			std::int64_t present = 0;
			std::error_code ec;
			// The set's folder was reconciled with the acquisition just before the loader is made.
			const ConeBeamMetadata* metadata = ConeBeamMetadata::get(*m_outputs.front());
			const std::string folder = metadata && !metadata->p_folder.value().empty() ? metadata->p_folder.value() : m_folder;
			for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
				++present;
			const int declared = std::max(0, std::max(m_firstTurn[1], m_secondTurn[1]));
			const int count = static_cast<int>(std::min<std::int64_t>(declared, present));
			if (declared > count)
				Log::logLazy(Log::Warning, s_category, [&] {
					return "The turns end at frame " + std::to_string(declared) + ", the folder holds at most " + std::to_string(count) + " frames";
				});
			std::vector<bool> flags(static_cast<size_t>(count));
			for (int i = 0; i < count; ++i)
				flags[static_cast<size_t>(i)] = turnSelects(m_firstTurn, i) || turnSelects(m_secondTurn, i);
			loader->setValidFrames(flags);
		}
		m_loader = std::move(loader);
	}

	void ConeBeamReconLoaderExtra::initCalibration()
	{
		if (m_calibrationDone || m_calibration)
			return;
		ConeBeamReconLoader::initCalibration();
		if (m_calibration)
			return;
		const std::string parent = parentOf(m_folder);
		if (!parent.empty())
		{
			setFlatFieldMask(parent);
			readGeometryRecords(parent);
		}
		setDefaultGeometry();
		m_calibrationDone = true;
	}

	void ConeBeamReconLoaderExtra::setFlatFieldMask(const std::string& parent)
	{
		if (!m_loader || !m_preProcessing)
			return;
		auto flat = MemImage::create(m_loader->format());
		if (!flat || !flat->load((std::filesystem::path(parent) / "flat-original.raw").string(), 0))
			return;
		double lo = flat->elementCount() > 0 ? flat->valueAt(0) : 0.0;
		double hi = lo;
		for (std::int64_t i = 1; i < flat->elementCount(); ++i)
		{
			lo = std::min(lo, flat->valueAt(i));
			hi = std::max(hi, flat->valueAt(i));
		}
		Log::logLazy(Log::Info, s_category, [&] {
			std::ostringstream text;
			text << "Found mask, range [" << lo << ".." << hi << "]";
			return text.str();
		});
		m_preProcessing->setMask(flat.get(), s_flatThreshold);
	}

	void ConeBeamReconLoaderExtra::setDefaultGeometry()
	{
		if (m_outputs.empty())
			return;
		ConeBeamGeometry& geometry = ConeBeamMetadata::get(*m_outputs.front())->geometry();
		if (geometry.sourceDetDistance != 0.0)
			return;
		geometry.sourceDetDistance = 527.811;
		geometry.sourcePatDistance = 334.3;
		geometry.detSizeX = 121.6;
		geometry.detSizeY = 123.2;
		geometry.detShearX = 2.067;
		geometry.reconSize = 80.16;
		geometry.angleStart = 263.0;
		geometry.angleRange = 200.0;
		geometry.angleTilt = 4.8;
		Log::log(Log::Info, s_category, "Set default geometry parameters");
	}

	void ConeBeamReconLoaderExtra::readGeometryRecords(const std::string& parent)
	{
		if (m_outputs.empty())
			return;
		std::ifstream in(std::filesystem::path(parent) / "geometryFile");
		if (!in)
			return;
		in.imbue(std::locale::classic());
		std::vector<double> numbers;
		double v = 0.0;
		while (in >> v)
			numbers.push_back(v);
		if (numbers.empty())
			return;
		const size_t records = numbers.size() / 9;
		ConeBeamMetadata::get(*m_outputs.front())->geometry().geometryRecords = std::move(numbers);
		Log::logLazy(Log::Info, s_category, [&] { return "Found geometry file, loaded " + std::to_string(records) + " records"; });
	}

	void ConeBeamReconLoaderExtra::loadMatrices(SharedImageSet* set) const
	{
		if (!set)
			return;
		if (!set->empty())
		{
			const int width = set->get(0)->descriptor().width;
			if (width == 184 || width == 92)
			{
				if (doubleExcentricGeometry(ConeBeamMetadata::get(*set)->geometry(), m_firstTurn, m_secondTurn, m_geometryPath))
					Log::log(Log::Info, s_category, "Loaded custom DVT trajectory");
				else
					Log::log(Log::Error, s_category, "Could not load custom DVT trajectory");
			}
		}
		ConeBeamReconLoader::loadMatrices(set);
	}

	bool ConeBeamReconLoaderExtra::doubleExcentricGeometry(ConeBeamGeometry& geometry, const Eigen::Vector2i& firstTurn, const Eigen::Vector2i& secondTurn,
		const std::string& folder)
	{
		const std::filesystem::path dir(folder.empty() ? defaultTrajectoryFolder() : folder);
		if (dir.empty())
			return false;
		TypedImage<float> angle(s_trajectoryRecords, 1, 1);
		TypedImage<float> centre(3, s_trajectoryRecords, 1);
		if (!angle.load((dir / "Angle.bin").string(), 0) || !centre.load((dir / "RCP.bin").string(), 0))
			return false;

		geometry.sourceDetDistance = 600.0;
		geometry.sourcePatDistance = 428.0;
		geometry.detSizeX = 36.432;
		geometry.detSizeY = 135.828;
		geometry.detShearX = 0.0;
		geometry.angleStart = 90.0;
		geometry.angleRange = 0.0;
		geometry.angleTilt = 6.1216;
		geometry.angles.clear();
		geometry.offsets.clear();
		const bool hasSelection = !firstTurn.isZero() || !secondTurn.isZero();
		for (int i = 0; i < s_trajectoryRecords; ++i)
		{
			if (hasSelection && !turnSelects(firstTurn, i) && !turnSelects(secondTurn, i))
			{
				Log::logLazy(Log::Debug, s_category, [&] { return "Skipping " + std::to_string(i) + "-th geometry"; });
				continue;
			}
			geometry.angles.push_back(-static_cast<double>(angle[i]));
			const double x = centre.at(0, i), y = centre.at(1, i), z = centre.at(2, i);
			geometry.offsets.emplace_back(-y, x, -z);
		}
		return true;
	}
}
