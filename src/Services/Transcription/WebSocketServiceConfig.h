#pragma once

#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class TokenStorageProtocol;

// How a transcription socket is built: its endpoint and where its access
// token comes from (the storage first, then the fixed token).
struct WebSocketServiceConfig {
    QUrl serverURL;
    std::shared_ptr<TokenStorageProtocol> tokenStorage;
    std::optional<QString> staticToken;
};
