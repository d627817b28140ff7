#include "data/PerFrameGeometry.h"

#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/DetectorDataComponent.h"
#include "data/DetectorScaling.h"
#include "data/SourceDataComponent.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/LU>

#include <limits>

namespace Kestrion::CT::GeometryUtils
{
	namespace
	{
		constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

		void logError(const std::string& message) { Log::logLazy(Log::Error, "", [&] { return message; }); }

		bool validFrame(const SharedImageSet& set, int i)
		{
			if (i >= 0 && i < set.size())
				return true;
			logError("Frame " + std::to_string(i) + " is not a frame of the set.");
			return false;
		}

		const ConeBeamMetadata* metadataOf(const SharedImageSet& set)
		{
			const auto* metadata = ConeBeamMetadata::get(set);
			if (!metadata)
				logError("The set carries no cone-beam metadata.");
			return metadata;
		}

		/// The frame's pixel grid with the physical extent of the descriptor.
		Eigen::Vector3d spacingForFrame(const ImageDescriptor& d, const ImageDescriptor& frame)
		{
			return d.extent().cwiseQuotient(frame.dimensions().cast<double>());
		}

		/// A legacy record whose 1 x 1 pixel detector takes the frame's pixel grid.
		void fitDescriptorToFrame(FullGeometryRepresentation& record, const ImageDescriptor& frame)
		{
			if (!record.imageDescriptorWorld)
				return;
			ImageDescriptor& d = record.imageDescriptorWorld->descriptor;
			d.spacing = spacingForFrame(d, frame);
			d.setDimensions(frame.dimensions());
		}

		/// Frame i of n of the legacy geometry, a 1 x 1 pixel detector of the legacy detector size.
		FullGeometryRepresentation legacyRecord(const ConeBeamGeometry& geometry, int i, int n)
		{
			FullGeometryRepresentation record = frameGeometryFromOpenGLMatrix(geometry.matrix(i, n), Eigen::Vector2d(geometry.detSizeX, geometry.detSizeY));
			record.persistentIndexAndRange = Eigen::Vector2i(i, n);
			return record;
		}

		template <class Result, class Op>
		Result fromRecord(const SharedImageSet& set, int i, Result failure, Op op)
		{
			auto record = frameGeometry(set, i);
			return record ? op(*record) : failure;
		}

		Eigen::Matrix4d nanMatrix() { return Eigen::Matrix4d::Constant(kNaN); }
		OpenCVComponents nanComponents() { return {Eigen::Matrix3d::Constant(kNaN), Eigen::Matrix3d::Constant(kNaN), Eigen::Vector3d::Constant(kNaN)}; }
	}

	std::optional<FullGeometryRepresentation> frameGeometry(const SharedImageSet& set, int i)
	{
		const auto* metadata = metadataOf(set);
		if (!metadata || !validFrame(set, i))
			return std::nullopt;
		const int n = set.size();
		if (metadata->usingLegacyGeometry())
		{
			// One frame only: readers ask frame by frame, and the whole list would make that quadratic.
			FullGeometryRepresentation r = legacyRecord(metadata->geometry(), i, n);
			fitDescriptorToFrame(r, set.get(i)->descriptor());
			return r;
		}
		const auto* source = SourceDataComponent::get(set, i);
		const auto* detector = DetectorDataComponent::get(set, i);
		if (!source || !detector)
		{
			logError("Either Source- or DetectorDataComponent is not available");
			return std::nullopt;
		}
		return FullGeometryRepresentation(*source, *detector, set.get(i)->descriptorWorld());
	}

	RecordList perFrameGeometry(const SharedImageSet& set)
	{
		const auto* metadata = metadataOf(set);
		if (!metadata)
			return {};
		const int n = set.size();
		if (metadata->usingLegacyGeometry())
		{
			RecordList records = convertConeBeamGeometryToPerFrameGeometry(metadata->geometry(), n);
			for (int i = 0; i < n; ++i)
				fitDescriptorToFrame(records[static_cast<size_t>(i)], set.get(i)->descriptor());
			return records;
		}
		RecordList records;
		records.reserve(static_cast<size_t>(n));
		for (int i = 0; i < n; ++i)
		{
			auto record = frameGeometry(set, i);
			if (!record)
				return {};
			records.push_back(std::move(*record));
		}
		return records;
	}

	RecordList convertConeBeamGeometryToPerFrameGeometry(const ConeBeamGeometry& geometry, int n)
	{
		RecordList records;
		records.reserve(static_cast<size_t>(std::max(n, 0)));
		for (int i = 0; i < n; ++i)
			records.push_back(legacyRecord(geometry, i, n));
		return records;
	}

	void applyFullGeometryRepresentation(SharedImageSet& set, const FullGeometryRepresentation& record, int i)
	{
		if (!validFrame(set, i))
			return;
		SharedImage& frame = *set.get(i);
		if (record.imageDescriptorWorld)
		{
			ImageDescriptor d = frame.descriptor();
			if (d.isValid())
			{
				d.spacing = spacingForFrame(record.imageDescriptorWorld->descriptor, d);
				frame.setDescriptor(d);
			}
			frame.setMatrixToWorld(record.imageDescriptorWorld->matrixToWorld);
		}
		else
			Log::logLazy(Log::Warning, "", [] { return "Trying to apply full x-ray geometry representation without ImageDescriptorWorld"; });
		SourceDataComponent::getOrCreate(set, i)->p_locationSourceInDetectorSpace.setValue(record.locationSourceInDetectorSpace);
		DetectorDataComponent* detector = DetectorDataComponent::getOrCreate(set, i);
		detector->p_matrixWorldToDetector.setValue(record.matrixWorldToDetector);
		detector->p_persistentIndexAndRange.setValue(record.persistentIndexAndRange);
	}

	void applyFullGeometryRepresentation(SharedImageSet& set, const RecordList& records)
	{
		if (records.size() != static_cast<size_t>(set.size()))
			return logError("Cannot apply " + std::to_string(records.size()) + " geometry records to a set of " + std::to_string(set.size()) + " frames.");
		for (int i = 0; i < set.size(); ++i)
			applyFullGeometryRepresentation(set, records[static_cast<size_t>(i)], i);
	}

	void resetPersistentIndexAndRange(SharedImageSet& set)
	{
		const int n = set.size();
		for (int i = 0; i < n; ++i)
			DetectorDataComponent::getOrCreate(set, i)->p_persistentIndexAndRange.setValue(Eigen::Vector2i(i, n));
	}

	bool hasPersistentIndices(const SharedImageSet& set)
	{
		for (int i = 0; i < set.size(); ++i)
		{
			const auto* detector = DetectorDataComponent::get(set, i);
			if (!detector)
				return false;
			const Eigen::Vector2i& r = detector->p_persistentIndexAndRange.value();
			if (r[0] < 0 || r[0] >= r[1])
				return false;
		}
		return true;
	}

	double sourceToDetectorDistance(const SharedImageSet& set, int i)
	{
		const auto* metadata = metadataOf(set);
		if (!metadata || !validFrame(set, i))
			return kNaN;
		if (metadata->usingLegacyGeometry())
			return Utils::getDetectorScaling(metadata->geometry().matrix(i, set.size()), metadata->geometry()).second;
		const auto* source = SourceDataComponent::get(set, i);
		if (!source)
		{
			logError("Either Source- or DetectorDataComponent is not available");
			return kNaN;
		}
		return -source->p_locationSourceInDetectorSpace.value().z();
	}

	Eigen::Matrix4d matrixGlToImage(const SharedImageSet& set, int i)
	{
		const auto* metadata = ConeBeamMetadata::get(set);
		if (metadata && metadata->usingLegacyGeometry() && i >= 0 && i < set.size())
			return metadata->geometry().matrix(i, set.size());
		return fromRecord(set, i, nanMatrix(), [](const auto& r) { return GeometryUtils::matrixGlToImage(r); });
	}

	Eigen::Matrix4d matrixGlToImageTopLeft(const SharedImageSet& set, int i)
	{
		const auto* metadata = ConeBeamMetadata::get(set);
		if (metadata && metadata->usingLegacyGeometry() && i >= 0 && i < set.size())
			return metadata->geometry().matrixWorldToNormalizedImage(i, set.size());
		return fromRecord(set, i, nanMatrix(), [](const auto& r) { return GeometryUtils::matrixGlToImageTopLeft(r); });
	}

	Eigen::Matrix4d matrixFromWorldToImage(const SharedImageSet& set, int i)
	{
		return fromRecord(set, i, nanMatrix(), [](const auto& r) { return GeometryUtils::matrixFromWorldToImage(r); });
	}

	Eigen::Matrix4d matrixFromImageToWorld(const SharedImageSet& set, int i)
	{
		return fromRecord(set, i, nanMatrix(), [](const auto& r) { return GeometryUtils::matrixFromImageToWorld(r); });
	}

	Matrix34d matrixOpenCVToPixel(const SharedImageSet& set, int i)
	{
		return fromRecord(set, i, Matrix34d::Constant(kNaN).eval(), [](const auto& r) { return GeometryUtils::matrixOpenCVToPixel(r); });
	}

	Matrix34d matrixOpenCVToImage(const SharedImageSet& set, int i)
	{
		return fromRecord(set, i, Matrix34d::Constant(kNaN).eval(), [](const auto& r) { return GeometryUtils::matrixOpenCVToImage(r); });
	}

	OpenCVComponents matrixComponentsOpenCVToPixel(const SharedImageSet& set, int i)
	{
		return fromRecord(set, i, nanComponents(), [](const auto& r) { return GeometryUtils::matrixComponentsOpenCVToPixel(r); });
	}

	OpenCVComponents matrixComponentsOpenCVToImage(const SharedImageSet& set, int i)
	{
		return fromRecord(set, i, nanComponents(), [](const auto& r) { return GeometryUtils::matrixComponentsOpenCVToImage(r); });
	}

	OpenGLComponents matrixComponentsGl(const SharedImageSet& set, int i)
	{
		return fromRecord(set, i, OpenGLComponents(nanMatrix(), nanMatrix()), [](const auto& r) { return GeometryUtils::matrixComponentsGl(r); });
	}

	Eigen::Vector3d sourcePositionWorld(const SharedImageSet& set, int i)
	{
		const auto* source = i >= 0 && i < set.size() ? SourceDataComponent::get(set, i) : nullptr;
		const auto* detector = i >= 0 && i < set.size() ? DetectorDataComponent::get(set, i) : nullptr;
		if (!source || !detector)
		{
			logError("Either Source- or DetectorDataComponent is not available");
			return Eigen::Vector3d::Constant(kNaN);
		}
		return GeometryUtils::sourcePositionWorld(FullGeometryRepresentation(*source, *detector, std::nullopt));
	}
}
